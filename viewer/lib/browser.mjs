// Starts Debian's chromium (or $CHROMIUM) headless for the viewer's tests,
// screenshots and benchmarks, through puppeteer-core, which brings no browser
// of its own. WebGL runs on SwiftShader, Chromium's software renderer.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export function findChromium() {
  const named = process.env.CHROMIUM;
  if (named) return named;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const candidate = path.join(dir, name);
      try { fs.accessSync(candidate, fs.constants.X_OK); return candidate; } catch { /* next */ }
    }
  }
  throw new Error('no chromium on PATH; install Debian\'s chromium or set CHROMIUM');
}

// Runs body(browser) with a fresh profile; the browser is closed, or killed,
// however body ends, and the whole run is bounded by `seconds`.
export async function withBrowser(body, { seconds = 120, width = 1280, height = 720 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velmara-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
    '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-quic', `--window-size=${width},${height}`,
    '--allow-file-access-from-files',
  ];
  // Chromium's sandbox refuses to start as root; users run it as themselves.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  let browser = null;
  let timer = null;
  // Stopped from outside (a test runner's timeout, Ctrl-C): the browser and its
  // profile go too. Registered before puppeteer's own handlers, so it runs first.
  const stop = (signal) => {
    const proc = browser && browser.process();
    if (proc && proc.exitCode === null) proc.kill('SIGKILL');
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(128 + os.constants.signals[signal]);
  };
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.once(signal, stop);
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`browser run took longer than ${seconds} s`)), seconds * 1000);
  });
  try {
    browser = await Promise.race([puppeteer.launch({
      executablePath: findChromium(), headless: true, userDataDir: profile, args,
      defaultViewport: { width, height }, protocolTimeout: seconds * 1000,
    }), timeout]);
    return await Promise.race([body(browser), timeout]);
  } finally {
    clearTimeout(timer);
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.removeListener(signal, stop);
    if (browser) {
      const proc = browser.process();
      await Promise.race([browser.close().catch(() => {}), new Promise((r) => setTimeout(r, 5000))]);
      if (proc && proc.exitCode === null) proc.kill('SIGKILL');
    }
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// Opens a page and collects its console errors and uncaught exceptions.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url, { waitUntil: 'load' });
  return { page, errors };
}

export async function waitReady(page, seconds = 30) {
  await page.waitForFunction(
    () => (window.velmaraViewer && window.velmaraViewer.stats.ready) ||
          !document.getElementById('message').hidden,
    { timeout: seconds * 1000, polling: 50 });
}

// Moves the time slider as a user does and waits until the page shows that frame.
export async function setSlider(page, frame) {
  await page.evaluate((f) => {
    const s = document.getElementById('slider');
    s.value = String(f);
    s.dispatchEvent(new Event('input', { bubbles: true }));
  }, frame);
  await page.waitForFunction((f) => window.velmaraViewer.stats.frame === f, { timeout: 10000 }, frame);
}
