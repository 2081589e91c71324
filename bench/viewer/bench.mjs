// Frame rate of the viewer page while it plays, in headless chromium with
// software WebGL (SwiftShader): node bench/viewer/bench.mjs CASES.json (scripts/bench-viewer.sh).
// Per page, coloured by speed (springs in one colour, drawn from the particles'
// buffer) and by strain (each spring its own two vertices): the frames shown per second over a timed stretch of playback (one
// trajectory frame per display frame), the page's own readout, and the
// page's JavaScript time per frame (refilling the buffers and issuing the draw).
import fs from 'node:fs';
import { openPage, waitReady, withBrowser } from '../../viewer/lib/browser.mjs';

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const seconds = Number(process.env.VELMARA_BENCH_SECONDS || 4);
const rows = [];

async function takeThree(measure) {
  const runs = [];
  for (let i = 0; i < 3; i++) runs.push(await measure());
  runs.sort((a, b) => a.changes / a.ms - b.changes / b.ms);
  return runs[1];
}

await withBrowser(async (browser) => {
  for (const c of cases.flatMap((c) => ['speed', 'strain'].map((colour) => ({ ...c, colour })))) {
    const t0 = Date.now();
    const { page, errors } = await openPage(browser, c.url);
    await waitReady(page, 120);
    const openSeconds = (Date.now() - t0) / 1000;
    const s = await page.evaluate(() => window.velmaraViewer.stats);
    if (s.particles !== c.n || errors.length) throw new Error(`${c.name}: ${s.particles} drawn, errors ${errors}`);
    await page.select('#colour-by', c.colour);
    await page.click('#play');
    await new Promise((r) => setTimeout(r, 1500));   // warm up
    // Count the frames shown, in the page, over `seconds`; three times, the median kept,
    // since other work on the machine takes its share of the software renderer.
    const shown = (await takeThree(() => page.evaluate((sec) => new Promise((resolve) => {
      let last = window.velmaraViewer.frame, changes = 0;
      const start = performance.now();
      function count(now) {
        const f = window.velmaraViewer.frame;
        if (f !== last) { changes++; last = f; }
        if (now - start < sec * 1000) requestAnimationFrame(count);
        else resolve({ changes, ms: now - start });
      }
      requestAnimationFrame(count);
    }), seconds)));
    const after = await page.evaluate(() => window.velmaraViewer.stats);
    await page.click('#play');
    rows.push({ ...c, fps: shown.changes * 1000 / shown.ms, readout: after.fps, frameMs: after.frameMs,
                openSeconds });
    await page.close();
  }
}, { seconds: 600 });

console.log('| page | colour | particles | springs | frames | page size | opens in | frames shown per s | readout | JS per frame |');
console.log('|---|---|---:|---:|---:|---:|---:|---:|---:|---:|');
for (const r of rows) {
  console.log(`| ${r.name} | ${r.colour} | ${r.n} | ${r.springs} | ${r.frames} | ${r.mib} MiB | ${r.openSeconds.toFixed(1)} s | ` +
              `${r.fps.toFixed(1)} | ${r.readout.toFixed(0)} fps | ${r.frameMs.toFixed(2)} ms |`);
}
