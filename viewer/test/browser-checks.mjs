// The viewer page in a real browser: Debian's chromium, headless, one start for
// every check. python/tests/test_viewer.py writes the pages and a JSON file of
// what each must show, and runs this:  node test/browser-checks.mjs CASES.json
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openPage, waitReady, withBrowser } from '../lib/browser.mjs';

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const CLEAR = [0x15, 0x18, 0x1d];

const stats = (page) => page.evaluate(() => window.velmaraViewer.stats);

async function pixels(page) {
  return page.evaluate(() => {
    const s = window.velmaraViewer.stats;
    return { w: s.width, h: s.height, data: window.velmaraViewer.readPixels(0, 0, s.width, s.height) };
  });
}

const differs = (d, i, c) => Math.abs(d[i] - c[0]) + Math.abs(d[i + 1] - c[1]) + Math.abs(d[i + 2] - c[2]);

function drawn(px) {
  let count = 0;
  for (let i = 0; i < px.data.length; i += 4) if (differs(px.data, i, CLEAR) > 12) count++;
  return count;
}

function changed(a, b) {
  let count = 0;
  for (let i = 0; i < a.data.length; i += 4) if (differs(a.data, i, b.data.slice(i, i + 3)) > 12) count++;
  return count;
}

async function setSlider(page, frame) {
  await page.evaluate((f) => {
    const s = document.getElementById('slider');
    s.value = String(f);
    s.dispatchEvent(new Event('input', { bubbles: true }));
  }, frame);
  await page.waitForFunction((f) => window.velmaraViewer.stats.frame === f, { timeout: 10000 }, frame);
}

async function setColour(page, name) {
  await page.select('#colour-by', name);
  await page.waitForFunction((c) => window.velmaraViewer.stats.colour === c, { timeout: 5000 }, name);
}

// The most colourful pixel of a 9x9 block about a point of the scene: a spring
// is a line one pixel wide, so it is found near, not always at, its midpoint.
async function colourAt(page, xyz) {
  return page.evaluate((p) => {
    const v = window.velmaraViewer;
    const [x, y] = v.project(p[0], p[1], p[2]);
    const d = v.readPixels(Math.round(x) - 4, Math.round(y) - 4, 9, 9);
    let best = null, far = -1;
    for (let i = 0; i < d.length; i += 4) {
      const dist = Math.abs(d[i] - 0x15) + Math.abs(d[i + 1] - 0x18) + Math.abs(d[i + 2] - 0x1d);
      if (dist > far) { far = dist; best = [d[i], d[i + 1], d[i + 2]]; }
    }
    return best;
  }, xyz);
}

const checks = {
  async membrane(browser, c) {
    const { page, errors } = await openPage(browser, c.url);
    await waitReady(page);
    let s = await stats(page);
    assert.equal(s.ready, true, 'the page did not draw (message: ' +
      await page.$eval('#message', (e) => e.textContent) + ')');
    assert.equal(s.particles, c.n, 'particles drawn');
    assert.equal(s.particlesInTrajectory, c.n);
    assert.equal(s.springs, c.m, 'springs drawn');
    assert.equal(s.box, true, 'the box is drawn');
    const first = await pixels(page);
    const share = drawn(first) / (first.w * first.h);
    assert.ok(share > 0.01, `only ${(100 * share).toFixed(2)} % of the canvas is drawn`);

    await setSlider(page, c.frame);
    s = await stats(page);
    assert.equal(s.time, c.time);
    assert.ok(s.timeText.startsWith(c.timeText), `time shown: ${s.timeText}`);
    assert.equal(await page.$eval('#time', (e) => e.textContent), s.timeText);
    assert.deepEqual(await page.evaluate((i) => window.velmaraViewer.particle(i), c.probe), c.probeAt);
    const later = await pixels(page);
    assert.ok(changed(first, later) > 200, `the slider changed only ${changed(first, later)} pixels`);

    await setColour(page, 'displacement');
    assert.ok(changed(later, await pixels(page)) > 50, 'colour by displacement changed nothing');

    // Play for a while: frames advance and the frame rate is read out.
    await page.click('#play');
    await page.waitForFunction((f) => window.velmaraViewer.stats.frame !== f, { timeout: 5000 }, c.frame);
    await new Promise((r) => setTimeout(r, 1200));
    s = await stats(page);
    assert.equal(s.playing, true);
    assert.ok(s.fps > 0, 'no frame rate while playing');
    assert.match(await page.$eval('#fps', (e) => e.textContent), /^\d+ fps$/);
    await page.click('#play');
    s = await stats(page);
    assert.equal(s.playing, false);
    await page.click('#step');
    await page.waitForFunction((f) => window.velmaraViewer.stats.frame === f, { timeout: 5000 },
                               (s.frame + 1) % c.frames);
    assert.deepEqual(errors, [], 'console errors');
    await page.close();
  },

  async strain(browser, c) {
    const { page, errors } = await openPage(browser, c.url);
    await waitReady(page);
    assert.equal((await stats(page)).colour, 'strain');
    const rest = await colourAt(page, c.rest);
    const stretched = await colourAt(page, c.stretched);
    const squeezed = await colourAt(page, c.compressed);
    // The diverging map: grey at zero, red stretched, blue compressed.
    assert.ok(Math.max(...rest) - Math.min(...rest) < 30 && rest[0] > 150, `at rest: ${rest}`);
    assert.ok(stretched[0] > stretched[1] + 80 && stretched[0] > stretched[2] + 80, `stretched: ${stretched}`);
    assert.ok(squeezed[2] > squeezed[0] + 60, `compressed: ${squeezed}`);
    // Speed colours particles, not springs: the stretched spring goes grey.
    await setColour(page, 'speed');
    const plain = await colourAt(page, c.stretched);
    assert.ok(Math.abs(plain[0] - plain[2]) < 40, `spring in speed colouring: ${plain}`);
    const bar = await page.$eval('#colour-max', (e) => e.textContent);
    assert.ok(bar.length > 0, 'colour bar scale');
    assert.deepEqual(errors, [], 'console errors');
    await page.close();
  },

  async nonFinite(browser, c) {
    const { page, errors } = await openPage(browser, c.url);
    await waitReady(page);
    assert.equal((await stats(page)).nonFiniteFrames, c.nonFiniteFrames);
    await setSlider(page, c.partialFrame);
    let s = await stats(page);
    assert.equal(s.hiddenParticles, c.partialHidden);
    assert.equal(s.particles, c.n - c.partialHidden);
    const some = drawn(await pixels(page));
    assert.ok(some > 100, `the finite particles are drawn (${some} pixels)`);
    const warning = await page.$eval('#warning', (e) => (e.hidden ? '' : e.textContent));
    assert.match(warning, new RegExp(`${c.partialHidden} of ${c.n} particles are not finite`));
    await setSlider(page, c.emptyFrame);
    s = await stats(page);
    assert.equal(s.particles, 0);
    assert.match(await page.$eval('#warning', (e) => (e.hidden ? '' : e.textContent)),
                 new RegExp(`${c.n} of ${c.n} particles are not finite`));
    // The bad frames are marked under the slider.
    const red = await page.$eval('#marks', (m) => {
      const d = m.getContext('2d').getImageData(0, 0, m.width, m.height).data;
      let count = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] < 120) count++;
      return count;
    });
    assert.ok(red > 0, 'no marks under the slider');
    assert.deepEqual(errors, [], 'console errors');
    await page.close();
  },

  async served(browser, c) {
    const { page, errors } = await openPage(browser, c.url);
    await waitReady(page);
    let s = await stats(page);
    assert.equal(s.particles, c.n);
    await setSlider(page, c.frame);   // a frame of a later chunk, fetched on demand
    s = await stats(page);
    assert.equal(s.time, c.time);
    assert.deepEqual(await page.evaluate((i) => window.velmaraViewer.particle(i), c.probe), c.probeAt);
    await page.click('#play');
    await page.waitForFunction((f) => window.velmaraViewer.stats.frame > f + 3, { timeout: 10000 }, c.frame);
    await page.click('#play');
    assert.deepEqual(errors, [], 'console errors');
    await page.close();
  },

  // A browser without WebGL gets a message, not a blank canvas.
  async noWebgl(browser, c) {
    const page = await browser.newPage();
    const errors = [];
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    await page.evaluateOnNewDocument(() => {
      const plain = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return /webgl/.test(kind) ? null : plain.call(this, kind, ...rest);
      };
    });
    await page.goto(c.url, { waitUntil: 'load' });
    await waitReady(page);
    const message = await page.$eval('#message', (e) => (e.hidden ? '' : e.textContent));
    assert.match(message, /could not start WebGL/);
    // three.js reports the failure too; the page's own report names the viewer.
    assert.ok(errors.some((e) => e.startsWith('velmara viewer: This browser could not start WebGL')),
              errors.join(' | '));
    await page.close();
  },
};

let failed = 0;
await withBrowser(async (browser) => {
  for (const [name, c] of Object.entries(cases)) {
    try {
      await checks[name](browser, c);
      console.log(`ok - ${name}`);
    } catch (err) {
      failed++;
      console.log(`not ok - ${name}\n  ${String(err.stack || err).replace(/\n/g, '\n  ')}`);
    }
  }
}, { seconds: Number(process.env.VELMARA_BROWSER_SECONDS || 150) });
process.exit(failed ? 1 : 0);
