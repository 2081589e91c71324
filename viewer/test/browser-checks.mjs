// The viewer page in a real browser: Debian's chromium, headless, one start for
// every check. python/tests/test_viewer.py writes the pages and a JSON file of
// what each must show, and runs this:  node test/browser-checks.mjs CASES.json
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openPage, setSlider, waitReady, withBrowser } from '../lib/browser.mjs';

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

const stats = (page) => page.evaluate(() => window.velmaraViewer.stats);

// What the page shows: a screenshot of the middle of the view, clear of the
// panels, decoded and kept in the page (moving megabytes of pixels out to
// node for every comparison is slow). Returns its id, size and drawn pixels.
async function pixels(page) {
  const png = await page.screenshot({ encoding: 'base64', captureBeyondViewport: false,
                                     clip: { x: 400, y: 115, width: 570, height: 545 } });
  return page.evaluate(async (b64) => {
    const image = new Image();
    image.src = 'data:image/png;base64,' + b64;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const g = canvas.getContext('2d');
    g.drawImage(image, 0, 0);
    const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
    const pictures = (window.__pictures = window.__pictures || []);
    pictures.push(data);
    let drawn = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (Math.abs(data[i] - 0x15) + Math.abs(data[i + 1] - 0x18) + Math.abs(data[i + 2] - 0x1d) > 12) drawn++;
    }
    return { id: pictures.length - 1, w: canvas.width, h: canvas.height, drawn };
  }, png);
}

const drawn = (px) => px.drawn;

// Pixels that differ between two pictures.
async function changed(page, a, b) {
  return page.evaluate((i, j) => {
    const p = window.__pictures[i], q = window.__pictures[j];
    let count = 0;
    for (let k = 0; k < p.length; k += 4) {
      if (Math.abs(p[k] - q[k]) + Math.abs(p[k + 1] - q[k + 1]) + Math.abs(p[k + 2] - q[k + 2]) > 12) count++;
    }
    return count;
  }, a.id, b.id);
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

// The axis triad points where the camera shows each axis, and the scale bar is
// as long on screen as its length at the orbit's centre.
async function checkOverlay(page) {
  const r = await page.evaluate(() => {
    const v = window.velmaraViewer, s = v.stats, t = s.scaleBar.target;
    const at = v.project(t[0], t[1], t[2]);
    const eps = 1e-3 * s.scaleBar.length;
    const axes = [0, 1, 2].map((k) => {
      const p = v.project(t[0] + (k === 0) * eps, t[1] + (k === 1) * eps, t[2] + (k === 2) * eps);
      const dx = p[0] - at[0], dy = p[1] - at[1], tx = s.triad[k][0], ty = s.triad[k][1];
      return (dx * tx + dy * ty) / (Math.hypot(dx, dy) * Math.hypot(tx, ty));
    });
    const L = s.scaleBar.length, right = s.scaleBar.right;
    const end = v.project(t[0] + L * right[0], t[1] + L * right[1], t[2] + L * right[2]);
    const drawn = Math.hypot(end[0] - at[0], end[1] - at[1]) * s.scaleBar.cssHeight / s.height;
    const g = document.getElementById('overlay');
    const d = g.getContext('2d').getImageData(0, 0, g.width, g.height).data;
    let ink = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) ink++;
    return { axes, L, pixels: s.scaleBar.pixels, drawn, ink };
  });
  for (const c of r.axes) assert.ok(c > 0.999, `the triad is off the projected axes: ${r.axes}`);
  assert.ok(Math.abs(r.drawn - r.pixels) < 0.01 * r.pixels,
            `a ${r.L} scale bar of ${r.pixels} px, but ${r.L} projects to ${r.drawn} px`);
  assert.ok(r.pixels >= 50 && r.pixels <= 140, `scale bar of ${r.pixels} px`);
  const lead = Number(String(r.L).replace(/^0\.0*/, '').charAt(0));
  assert.ok([1, 2, 5].includes(lead), `scale bar of a round length: ${r.L}`);
  assert.ok(r.ink > 300, 'nothing drawn in the overlay');
  return r;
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
    const moved = await changed(page, first, later);
    assert.ok(moved > 200, `the slider changed only ${moved} pixels`);

    await setColour(page, 'displacement');
    let before = await pixels(page);
    assert.ok(await changed(page, later, before) > 50, 'colour by displacement changed nothing');

    const scale0 = await checkOverlay(page);
    // Orbit (drag), pan (right-drag) and zoom (wheel) with the mouse.
    for (const [what, move] of [
      ['orbit', async () => { await page.mouse.move(640, 360); await page.mouse.down();
                              await page.mouse.move(760, 330, { steps: 5 }); await page.mouse.up(); }],
      ['pan', async () => { await page.mouse.move(640, 360); await page.mouse.down({ button: 'right' });
                            await page.mouse.move(600, 400, { steps: 5 }); await page.mouse.up({ button: 'right' }); }],
      ['zoom', async () => { await page.mouse.move(640, 360); await page.mouse.wheel({ deltaY: -400 }); }]]) {
      await move();
      await new Promise((r) => setTimeout(r, 100));
      const after = await pixels(page);
      const count = await changed(page, before, after);
      assert.ok(count > 200, `${what} with the mouse changed ${count} pixels`);
      before = after;
    }
    // Zoomed in, the bar stands for a shorter length or is drawn longer.
    const scale1 = await checkOverlay(page);
    assert.ok(scale1.pixels / scale1.L > 1.2 * scale0.pixels / scale0.L, 'zoom left the scale as it was');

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
                               Math.min(s.frame + 1, c.frames - 1));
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
    // The scale of the colour bar: symmetric, the largest strain at its ends.
    await setColour(page, 'strain');
    assert.deepEqual(await page.$$eval('#colour-scale span', (s) => s.map((e) => e.textContent)),
                     ['-1', '0', '1']);
    assert.deepEqual(errors, [], 'console errors');
    await page.close();
  },

  // Stretched far past its rest length, a spring takes the scale above 1; the
  // scale stops at -1 below, and zero stays grey.
  async strainWide(browser, c) {
    const { page, errors } = await openPage(browser, c.url);
    await waitReady(page);
    assert.deepEqual((await stats(page)).colourScale, ['-1', '0', '2.38']);
    const left = await page.$eval('#colour-mid', (e) => e.style.left);
    assert.equal(left, (100 / 3.38).toFixed(2) + '%');
    const rest = await colourAt(page, c.rest);
    const stretched = await colourAt(page, c.stretched);
    const squeezed = await colourAt(page, c.compressed);
    assert.ok(Math.max(...rest) - Math.min(...rest) < 30 && rest[0] > 150, `at rest: ${rest}`);
    assert.ok(stretched[0] > stretched[2] + 120, `stretched: ${stretched}`);
    // -0.5 is as blue as +0.5 would be red: less than the full blue of the map's end.
    assert.ok(squeezed[2] > squeezed[0] + 30 && squeezed[0] > 100, `compressed: ${squeezed}`);
    assert.deepEqual(errors, [], 'console errors');
    await page.close();
  },

  // The address names a frame (and a colouring): the page opens on it, follows
  // the slider, and moves when the address changes.
  async address(browser, c) {
    const { page, errors } = await openPage(browser, c.url + '#frame=150&colour=strain');
    await waitReady(page);
    let s = await stats(page);
    assert.equal(s.frame, 150, 'the first frame drawn is the one in the address');
    assert.equal(s.colour, 'strain');
    assert.ok(s.timeText.startsWith(c.timeText), s.timeText);
    await setSlider(page, 10);
    assert.equal(await page.evaluate(() => location.hash), '#frame=10&colour=strain');
    await page.evaluate(() => { location.hash = '#frame=200'; });
    await page.waitForFunction(() => window.velmaraViewer.stats.frame === 200, { timeout: 5000 });
    await page.evaluate(() => { location.hash = '#frame=99999'; });   // past the end: the last
    await page.waitForFunction((f) => window.velmaraViewer.stats.frame === f, { timeout: 5000 }, c.frames - 1);
    await page.close();
    // With a stride, the nearest frame kept: 150 of every 7th is frame 147, the 21st kept.
    const strided = await openPage(browser, c.strideUrl + '#frame=150');
    await waitReady(strided.page);
    s = await stats(strided.page);
    assert.equal(s.frame, 21);
    assert.match(s.timeText, /frame 147 \/ 294$/);
    await strided.page.close();
    assert.deepEqual([...errors, ...strided.errors], [], 'console errors');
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

  // Particles with radii are drawn to scale: each ball covers the disc its
  // radius projects to, so one three times as wide covers nine times the pixels.
  async radii(browser, c) {
    const { page } = await openPage(browser, c.url);
    await waitReady(page);
    const balls = await page.evaluate((balls) => balls.map(([p, r]) => {
      const v = window.velmaraViewer, right = v.stats.scaleBar.right;
      const [x, y] = v.project(p[0], p[1], p[2]);
      const [ex, ey] = v.project(p[0] + r * right[0], p[1] + r * right[1], p[2] + r * right[2]);
      const half = Math.ceil(2 * Math.hypot(ex - x, ey - y)) + 4, w = 2 * half + 1;
      const d = v.readPixels(Math.round(x) - half, Math.round(y) - half, w, w);
      let drawn = 0;
      for (let i = 0; i < d.length; i += 4) {
        if (Math.abs(d[i] - 0x15) + Math.abs(d[i + 1] - 0x18) + Math.abs(d[i + 2] - 0x1d) > 12) drawn++;
      }
      return { drawn, disc: Math.PI * ((ex - x) ** 2 + (ey - y) ** 2) };
    }), c.balls);
    for (const b of balls) {
      assert.ok(b.disc > 100, `a ball of ${b.disc} px is too small to measure`);
      assert.ok(Math.abs(b.drawn - b.disc) < 0.2 * b.disc, `a ball covers ${b.drawn} px, its radius ${b.disc} px`);
    }
    await page.close();
  },

  // Coloured by contacts: two touching balls share a colour, the lone one has
  // another; a run without radii offers no such colouring.
  async contacts(browser, c) {
    const { page } = await openPage(browser, c.url);
    await waitReady(page);
    assert.equal((await stats(page)).colour, 'contacts');
    const [lone, b, d] = [await colourAt(page, c.lone), await colourAt(page, c.pair[0]),
                          await colourAt(page, c.pair[1])];
    const apart = (p, q) => Math.abs(p[0] - q[0]) + Math.abs(p[1] - q[1]) + Math.abs(p[2] - q[2]);
    assert.ok(apart(lone, b) > 60, `the lone ball ${lone} and a touching one ${b} look alike`);
    assert.ok(apart(b, d) < 30, `the touching balls look different: ${b}, ${d}`);
    await page.close();
    const plain = await openPage(browser, c.plainUrl);
    await waitReady(plain.page);
    assert.equal(await plain.page.$$eval('#colour-by option[value="contacts"]', (o) => o.length), 0);
    await plain.page.close();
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
    const started = Date.now();
    try {
      await checks[name](browser, c);
      console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (err) {
      failed++;
      console.log(`not ok - ${name}\n  ${String(err.stack || err).replace(/\n/g, '\n  ')}`);
    }
  }
}, { seconds: Number(process.env.VELMARA_BROWSER_SECONDS || 150) });
process.exit(failed ? 1 : 0);
