// velmara trajectory viewer: one page, three.js (inlined above as the global THREE).
//
// The page holds a description of the run (#velmara-meta, JSON) and its arrays as
// base64 of little-endian binary. Frame data is either inline (#velmara-positions,
// #velmara-speed: float32, frame after frame) or, when served, fetched in chunks of
// frames from the server that wrote the page. Every buffer drawn is made once and
// refilled in place for each frame.
(function () {
  'use strict';

  const HIDE = -3.0e38;  // scalar that tells the shaders to drop a particle or spring
  const MODES = { speed: 0, displacement: 1, strain: 2, contacts: 3 };

  const $ = (id) => document.getElementById(id);

  function fail(text, err) {
    const box = $('message');
    box.textContent = text;
    box.hidden = false;
    console.error('velmara viewer: ' + text + (err && err.stack ? '\n' + err.stack : ''));
  }

  function decodeBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    const bin = atob(text);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  // An array written as base64 in blocks velmara-NAME-0, -1, ...; each block's
  // text is dropped once decoded.
  function decodeBlock(name, Type, count) {
    const out = new Type(count);
    const bytes = new Uint8Array(out.buffer);
    let offset = 0;
    for (let k = 0; ; k++) {
      const el = $('velmara-' + name + '-' + k);
      if (!el) {
        if (k === 0) throw new Error('the page has no ' + name + ' data');
        break;
      }
      const piece = decodeBase64(el.textContent.trim());
      el.remove();
      if (offset + piece.byteLength > bytes.byteLength) break;
      bytes.set(piece, offset);
      offset += piece.byteLength;
    }
    if (offset !== bytes.byteLength) {
      throw new Error('the page\'s ' + name + ' data is damaged (' + offset + ' bytes or more, expected ' +
                      bytes.byteLength + ')');
    }
    return out;
  }

  // Colour maps as control points in sRGB; sampled into a 256-entry texture.
  const MAPS = {
    // matplotlib's viridis, for magnitudes from zero
    sequential: ['#440154', '#482475', '#414487', '#355f8d', '#2a788e', '#21918c',
                 '#22a884', '#44bf70', '#7ad151', '#bddf26', '#fde725'],
    // Moreland's cool-warm, for signed values about zero (grey at zero)
    diverging: ['#3b4cc0', '#6282ea', '#8db0fe', '#b8d0f9', '#dddddd', '#f5c4ad',
                '#f49a7b', '#de604d', '#b40426'],
  };

  // The part of the map from `from` to `to` (fractions of it) fills the table.
  function sampleMap(stops, out, from = 0, to = 1) {
    const rgb = stops.map((h) => [1, 3, 5].map((k) => parseInt(h.substr(k, 2), 16)));
    for (let i = 0; i < 256; i++) {
      const x = (from + (to - from) * (i / 255)) * (rgb.length - 1);
      const k = Math.min(Math.floor(x), rgb.length - 2);
      const f = x - k;
      for (let c = 0; c < 3; c++) out[4 * i + c] = Math.round(rgb[k][c] * (1 - f) + rgb[k + 1][c] * f);
      out[4 * i + 3] = 255;
    }
    return out;
  }

  // Frames from the inline blocks: one array for all.
  function EmbeddedFrames(meta) {
    const F = meta.frames, n = meta.n;
    const positions = decodeBlock('positions', Float32Array, F * n * 3);
    const speed = decodeBlock('speed', Float32Array, F * n);
    this.get = function (f, out) {
      out.pos = positions; out.posOffset = f * n * 3;
      out.speed = speed; out.speedOffset = f * n;
      return true;
    };
  }

  // Frames fetched from the server in chunks, kept in a small least-recently-used cache.
  function ServedFrames(meta, onArrive, onError) {
    const F = meta.frames, n = meta.n, k = meta.serve.chunk;
    const chunkBytes = k * n * 16;
    const keep = Math.max(3, Math.floor(meta.serve.cacheBytes / chunkBytes));
    const chunks = new Map();   // chunk index -> {pos, speed}
    const pending = new Set();
    function request(c) {
      if (c < 0 || c * k >= F || chunks.has(c) || pending.has(c)) return;
      pending.add(c);
      fetch(meta.serve.url + c + '.bin').then((r) => {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.arrayBuffer();
      }).then((buf) => {
        const frames = Math.min(k, F - c * k);
        if (buf.byteLength !== frames * n * 16) {
          throw new Error('chunk ' + c + ' has ' + buf.byteLength + ' bytes, expected ' + frames * n * 16);
        }
        pending.delete(c);
        chunks.set(c, { pos: new Float32Array(buf, 0, frames * n * 3),
                        speed: new Float32Array(buf, frames * n * 12, frames * n) });
        while (chunks.size > keep) chunks.delete(chunks.keys().next().value);
        onArrive(c);
      }).catch((err) => {
        pending.delete(c);
        onError('could not fetch frames ' + c * k + '-' + (Math.min(F, (c + 1) * k) - 1) +
                ' from the server (' + err.message + '); is `velmara view --serve` still running?');
      });
    }
    this.get = function (f, out) {
      const c = Math.floor(f / k);
      request(c + 1);  // the next chunk, before playback reaches it
      const chunk = chunks.get(c);
      if (!chunk) { request(c); return false; }
      chunks.delete(c); chunks.set(c, chunk);  // most recently used
      const i = f - c * k;
      out.pos = chunk.pos; out.posOffset = i * n * 3;
      out.speed = chunk.speed; out.speedOffset = i * n;
      return true;
    };
  }

  const POINT_VERTEX = `
    attribute float scalar;
    attribute float kind;
    attribute float radius;   // each particle's own radius: its contact size, drawn to scale
    uniform float uRadius;    // the size slider's factor on every radius
    uniform float uScale;
    uniform float uToScale;
    uniform vec2 uRange;
    uniform float uUseLut;
    uniform sampler2D uLut;
    uniform vec3 uFlat;
    varying vec3 vColor;
    varying float vKind;
    void main() {
      vKind = kind;
      if (scalar < -1.0e37) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
        gl_PointSize = 0.0;
        vColor = vec3(0.0);
        return;
      }
      vec4 mv = modelViewMatrix * vec4(position, 1.0);
      gl_Position = projectionMatrix * mv;
      float size = 2.0 * radius * uRadius * uScale / max(-mv.z, 1.0e-9);
      if (uToScale > 0.5) {
        // Balls of the run's radii: a marker only grows where it would be a dot.
        if (kind > 0.5) size = max(size, 6.0);
        gl_PointSize = clamp(size, 2.0, 1024.0);
      } else {
        if (kind > 0.5) size = max(1.5 * size, 6.0);  // markers stay legible when particles are dots
        gl_PointSize = clamp(size, 2.0, 96.0);
      }
      float t = clamp((scalar - uRange.x) / (uRange.y - uRange.x), 0.0, 1.0);
      vColor = uUseLut > 0.5 ? texture2D(uLut, vec2(t, 0.5)).rgb : uFlat;
    }`;

  // Free particles are shaded discs; pinned ones squares with a white (all axes) or
  // light-blue (some axes) rim; driven ones discs with an orange ring. vKind is the
  // particle's kind as browser.py's _Kind numbers it: 0 free, 1 pinned, 2 partial, 3 driven.
  const POINT_FRAGMENT = `
    varying vec3 vColor;
    varying float vKind;
    void main() {
      vec2 p = gl_PointCoord * 2.0 - 1.0;
      float r2 = dot(p, p);
      if (vKind < 0.5) {
        if (r2 > 1.0) discard;
        vec3 normal = vec3(p.x, -p.y, sqrt(1.0 - r2));
        float light = 0.4 + 0.6 * max(dot(normal, vec3(-0.37, 0.46, 0.81)), 0.0);
        gl_FragColor = vec4(vColor * light, 1.0);
      } else if (vKind < 2.5) {
        float edge = max(abs(p.x), abs(p.y));
        vec3 rim = vKind < 1.5 ? vec3(0.96) : vec3(0.55, 0.8, 1.0);
        gl_FragColor = vec4(edge > 0.62 ? rim : vColor, 1.0);
      } else {
        if (r2 > 1.0) discard;
        gl_FragColor = vec4(r2 > 0.42 ? vec3(1.0, 0.55, 0.1) : vColor, 1.0);
      }
    }`;

  const LINE_VERTEX = `
    attribute float scalar;
    uniform vec2 uRange;
    uniform float uUseLut;
    uniform sampler2D uLut;
    uniform vec3 uFlat;
    varying vec3 vColor;
    void main() {
      if (scalar < -1.0e37) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
        vColor = vec3(0.0);
        return;
      }
      gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
      float t = clamp((scalar - uRange.x) / (uRange.y - uRange.x), 0.0, 1.0);
      vColor = uUseLut > 0.5 ? texture2D(uLut, vec2(t, 0.5)).rgb : uFlat;
    }`;

  const LINE_FRAGMENT = `
    varying vec3 vColor;
    void main() { gl_FragColor = vec4(vColor, 1.0); }`;

  function formatNumber(x) {
    if (x === 0) return '0';
    const a = Math.abs(x);
    if (a >= 1e-3 && a < 1e5) return String(Number(x.toPrecision(3)));
    return x.toExponential(2);
  }

  function start() {
    let meta;
    try {
      meta = JSON.parse($('velmara-meta').textContent);
    } catch (err) {
      fail('This page\'s description of the run is damaged: ' + err.message, err);
      return;
    }
    const n = meta.n, m = meta.m, F = meta.frames;
    const initial = decodeBlock('initial', Float32Array, n * 3);
    const springs = decodeBlock('springs', Int32Array, 2 * m);
    const rest = decodeBlock('rest', Float32Array, m);
    const kinds = decodeBlock('kind', Uint8Array, n);
    // A run with contact radii draws every particle at its radius; else all at one size.
    const radii = meta.radii ? decodeBlock('radius', Float32Array, n) : new Float32Array(n).fill(meta.radius);
    if (!meta.radii) $('colour-by').querySelector('option[value="contacts"]').remove();
    const times = meta.times;
    const nonFinite = new Uint8Array(F);
    for (const f of meta.nonFinite) nonFinite[f] = 1;

    let renderer;
    const canvas = $('canvas');
    try {
      renderer = new THREE.WebGLRenderer({ canvas, antialias: false, powerPreference: 'high-performance' });
    } catch (err) {
      fail('This browser could not start WebGL, which the viewer needs to draw (' + err.message + ').', err);
      return;
    }
    renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    renderer.setClearColor(0x15181d, 1);
    const scene = new THREE.Scene();
    const camera = new THREE.PerspectiveCamera(40, 1, 1e-3, 1e3);

    // Colour look-up table, one texture, rewritten when the map changes.
    const lutBytes = new Uint8Array(256 * 4);
    const lut = new THREE.DataTexture(lutBytes, 256, 1, THREE.RGBAFormat);
    lut.magFilter = THREE.LinearFilter;
    lut.minFilter = THREE.LinearFilter;
    lut.needsUpdate = true;

    // Particles: one Points object, positions and scalars refilled per frame.
    const pointPos = new Float32Array(n * 3);
    const pointScalar = new Float32Array(n);
    const pointKind = new Float32Array(n);
    for (let i = 0; i < n; i++) pointKind[i] = kinds[i];
    const pointGeometry = new THREE.BufferGeometry();
    const pointPosAttr = new THREE.BufferAttribute(pointPos, 3).setUsage(THREE.DynamicDrawUsage);
    const pointScalarAttr = new THREE.BufferAttribute(pointScalar, 1).setUsage(THREE.DynamicDrawUsage);
    pointGeometry.setAttribute('position', pointPosAttr);
    pointGeometry.setAttribute('scalar', pointScalarAttr);
    pointGeometry.setAttribute('kind', new THREE.BufferAttribute(pointKind, 1));
    pointGeometry.setAttribute('radius', new THREE.BufferAttribute(radii, 1));
    const uniformsFor = (flat) => ({
      uRange: { value: new THREE.Vector2(0, 1) }, uUseLut: { value: 1 }, uLut: { value: lut },
      uFlat: { value: new THREE.Color().setRGB(flat[0], flat[1], flat[2]) },
    });
    const pointUniforms = Object.assign(uniformsFor([0.78, 0.8, 0.83]),
                                        { uRadius: { value: 1 }, uScale: { value: 1 },
                                          uToScale: { value: meta.radii ? 1 : 0 } });
    const points = new THREE.Points(pointGeometry, new THREE.ShaderMaterial({
      uniforms: pointUniforms, vertexShader: POINT_VERTEX, fragmentShader: POINT_FRAGMENT }));
    points.frustumCulled = false;  // the bounds move every frame; the whole run is in view anyway
    scene.add(points);

    // Springs, drawn one of two ways. Plain (one colour): indexed lines over the
    // particles' own position buffer, so a frame costs nothing more than the
    // particles. Per spring (strain colouring, or when some particles are not
    // finite and their springs must go): two vertices of its own per spring.
    const sharedGeometry = new THREE.BufferGeometry();
    sharedGeometry.setAttribute('position', pointPosAttr);
    sharedGeometry.setAttribute('scalar', pointScalarAttr);
    sharedGeometry.setIndex(new THREE.BufferAttribute(new Uint32Array(springs), 1));
    const sharedUniforms = uniformsFor([0.42, 0.46, 0.52]);
    sharedUniforms.uUseLut.value = 0;
    const sharedLines = new THREE.LineSegments(sharedGeometry, new THREE.ShaderMaterial({
      uniforms: sharedUniforms, vertexShader: LINE_VERTEX, fragmentShader: LINE_FRAGMENT }));
    sharedLines.frustumCulled = false;
    if (m > 0) scene.add(sharedLines);
    const linePos = new Float32Array(m * 6);
    const lineScalar = new Float32Array(m * 2);
    const lineGeometry = new THREE.BufferGeometry();
    const linePosAttr = new THREE.BufferAttribute(linePos, 3).setUsage(THREE.DynamicDrawUsage);
    const lineScalarAttr = new THREE.BufferAttribute(lineScalar, 1).setUsage(THREE.DynamicDrawUsage);
    lineGeometry.setAttribute('position', linePosAttr);
    lineGeometry.setAttribute('scalar', lineScalarAttr);
    const lineUniforms = uniformsFor([0.42, 0.46, 0.52]);
    const lines = new THREE.LineSegments(lineGeometry, new THREE.ShaderMaterial({
      uniforms: lineUniforms, vertexShader: LINE_VERTEX, fragmentShader: LINE_FRAGMENT }));
    lines.frustumCulled = false;
    if (m > 0) scene.add(lines);

    // The walls, when the run had them.
    let boxEdges = 0;
    if (meta.box !== null) {
      boxEdges = 12;
      const b = meta.box;
      const edges = new THREE.EdgesGeometry(new THREE.BoxGeometry(2 * b, 2 * b, 2 * b));
      scene.add(new THREE.LineSegments(edges, new THREE.LineBasicMaterial({ color: 0x6a7a8c })));
    }

    // Frame the whole run: its extent over every frame, and the box when it is not
    // much larger than that.
    const lo = new THREE.Vector3().fromArray(meta.bounds[0]);
    const hi = new THREE.Vector3().fromArray(meta.bounds[1]);
    if (meta.box !== null) {
      const extent = hi.clone().sub(lo).length();
      if (2 * meta.box * Math.sqrt(3) <= 4 * Math.max(extent, 1e-300)) {
        lo.min(new THREE.Vector3(-meta.box, -meta.box, -meta.box));
        hi.max(new THREE.Vector3(meta.box, meta.box, meta.box));
      }
    }
    const centre = lo.clone().add(hi).multiplyScalar(0.5);
    const radius = Math.max(hi.clone().sub(lo).length() / 2, meta.radius * 4, 1e-12);
    const up = new THREE.Vector3().fromArray(meta.up);
    const axis = meta.up.findIndex((c) => c !== 0);
    const a = (axis + 1) % 3, b = (axis + 2) % 3;
    const dir = new THREE.Vector3();
    dir.setComponent(a, 0.55); dir.setComponent(b, -1.0); dir.add(up.clone().multiplyScalar(0.65));
    dir.normalize();
    const distance = radius / Math.sin(THREE.MathUtils.degToRad(camera.fov / 2)) * 1.02;
    camera.up.copy(up);
    camera.position.copy(centre).addScaledVector(dir, distance);
    camera.near = distance / 200;
    camera.far = distance * 200;
    camera.lookAt(centre);
    camera.updateProjectionMatrix();
    const controls = new THREE.OrbitControls(camera, canvas);
    controls.target.copy(centre);
    controls.update();

    // State.
    const frameRef = { pos: null, posOffset: 0, speed: null, speedOffset: 0 };
    const finite = new Uint8Array(n);
    let frame = -1;          // frame in the buffers
    let wanted = 0;          // frame asked for (may still be on its way from the server)
    let mode = MODES[meta.colour] ?? 0;
    let playing = false, carry = 0, rate = 1;
    let dirty = true, hidden = 0;
    let renders = 0, fpsWindowStart = performance.now(), fps = 0, frameMs = 0;
    let firstRender = false;

    const store = meta.serve ? new ServedFrames(meta, () => { if (frame !== wanted) dirty = true; },
                                                (text) => fail(text))
                             : new EmbeddedFrames(meta);

    // Contacts: each particle's touching neighbours (closer than their radii
    // add up to, nearest images across periodic faces, a spring's ends left
    // out where the run left them out), found through a grid of cells as
    // wide as the largest contact distance, into pointScalar.
    const touch = meta.touch;
    const joined = new Set();
    if (touch && touch.excludeSprings) {
      for (let k = 0; k < m; k++) {
        const a = springs[2 * k], b = springs[2 * k + 1];
        joined.add(Math.min(a, b) * n + Math.max(a, b));
      }
    }
    const touching = new Uint16Array(n);
    function countContacts() {
      let reach = 0;
      for (let i = 0; i < n; i++) reach = Math.max(reach, 2 * radii[i]);
      touching.fill(0);
      if (!(reach > 0)) { for (let i = 0; i < n; i++) if (finite[i]) pointScalar[i] = 0; return; }
      const wrap = [0, 1, 2].map((a) => touch && touch.periodic.includes('xyz'[a]));
      const width = touch ? 2 * touch.box : 0;
      const cellsOn = wrap.map((w) => (w ? Math.max(1, Math.floor(width / reach)) : 0));
      const cellOf = (v, a) => (wrap[a] ? Math.min(cellsOn[a] - 1, Math.floor((v + touch.box) / width * cellsOn[a]))
                                        : Math.floor(v / reach));
      const cells = new Map();
      const key = (c) => c[0] + ',' + c[1] + ',' + c[2];
      for (let i = 0; i < n; i++) {
        if (!finite[i]) continue;
        const c = [0, 1, 2].map((a) => cellOf(pointPos[3 * i + a], a));
        const k = key(c);
        if (!cells.has(k)) cells.set(k, { c, members: [] });
        cells.get(k).members.push(i);
      }
      const near = (d, a) => (wrap[a] ? (d > touch.box ? d - width : d < -touch.box ? d + width : d) : d);
      for (const { c, members } of cells.values()) {
        const seen = new Set();
        for (let dx = -1; dx <= 1; dx++) for (let dy = -1; dy <= 1; dy++) for (let dz = -1; dz <= 1; dz++) {
          const o = [c[0] + dx, c[1] + dy, c[2] + dz].map((v, a) => (wrap[a] ? ((v % cellsOn[a]) + cellsOn[a]) % cellsOn[a] : v));
          const k = key(o);
          if (seen.has(k)) continue;
          seen.add(k);
          const other = cells.get(k);
          if (!other) continue;
          for (const i of members) {
            for (const j of other.members) {
              if (j <= i || joined.has(i * n + j)) continue;
              const ddx = near(pointPos[3 * j] - pointPos[3 * i], 0);
              const ddy = near(pointPos[3 * j + 1] - pointPos[3 * i + 1], 1);
              const ddz = near(pointPos[3 * j + 2] - pointPos[3 * i + 2], 2);
              const r = radii[i] + radii[j];
              if (ddx * ddx + ddy * ddy + ddz * ddz < r * r) { touching[i]++; touching[j]++; }
            }
          }
        }
      }
      for (let i = 0; i < n; i++) if (finite[i]) pointScalar[i] = touching[i];
    }

    // Fills the buffers with frame f; false while it has not arrived.
    function load(f) {
      if (!store.get(f, frameRef)) return false;
      const pos = frameRef.pos, po = frameRef.posOffset, speed = frameRef.speed, so = frameRef.speedOffset;
      hidden = 0;
      for (let i = 0, o = po, q = 0; i < n; i++, o += 3, q += 3) {
        const x = pos[o], y = pos[o + 1], z = pos[o + 2];
        if (x - x !== 0 || y - y !== 0 || z - z !== 0) {  // NaN or infinite
          pointPos[q] = 0; pointPos[q + 1] = 0; pointPos[q + 2] = 0;
          pointScalar[i] = HIDE; finite[i] = 0; hidden++;
          continue;
        }
        pointPos[q] = x; pointPos[q + 1] = y; pointPos[q + 2] = z;
        finite[i] = 1;
        let s = 0;
        if (mode === 0) {
          s = speed[so + i];
        } else if (mode === 1) {
          const dx = x - initial[q], dy = y - initial[q + 1], dz = z - initial[q + 2];
          s = Math.sqrt(dx * dx + dy * dy + dz * dz);
        }
        pointScalar[i] = s - s === 0 ? s : 3.0e38;  // a non-finite speed shows at the top of the scale
      }
      if (mode === 3) countContacts();
      const perSpring = mode === 2 || hidden > 0;
      lines.visible = perSpring;
      sharedLines.visible = !perSpring;
      for (let k = 0, o = 0; perSpring && k < m; k++, o += 6) {
        const i = springs[2 * k], j = springs[2 * k + 1];
        if (!finite[i] || !finite[j]) {
          lineScalar[2 * k] = HIDE; lineScalar[2 * k + 1] = HIDE;
          continue;
        }
        const pi = 3 * i, pj = 3 * j;
        const x0 = pointPos[pi], y0 = pointPos[pi + 1], z0 = pointPos[pi + 2];
        const x1 = pointPos[pj], y1 = pointPos[pj + 1], z1 = pointPos[pj + 2];
        linePos[o] = x0; linePos[o + 1] = y0; linePos[o + 2] = z0;
        linePos[o + 3] = x1; linePos[o + 4] = y1; linePos[o + 5] = z1;
        let s = 0;
        if (mode === 2) {
          const dx = x1 - x0, dy = y1 - y0, dz = z1 - z0;
          const length = Math.sqrt(dx * dx + dy * dy + dz * dz), r = rest[k];
          s = r > 0 ? (length - r) / r : (length > 0 ? 3.0e38 : 0);
        }
        lineScalar[2 * k] = s; lineScalar[2 * k + 1] = s;
      }
      pointPosAttr.needsUpdate = true;
      pointScalarAttr.needsUpdate = true;
      if (perSpring) {
        linePosAttr.needsUpdate = true;
        lineScalarAttr.needsUpdate = true;
      }
      frame = f;
      return true;
    }

    // UI.
    const slider = $('slider'), timeText = $('time'), fpsText = $('fps'), warning = $('warning');
    slider.max = String(Math.max(F - 1, 0));
    const decimals = F > 1 ? Math.min(9, Math.max(0, Math.ceil(-Math.log10(Math.abs(times[1] - times[0]) || 1)) + 1)) : 3;
    const frameNumber = (f) => meta.firstFrame + f * meta.stride;
    const lastFrame = frameNumber(F - 1);

    $('title').textContent = meta.title;
    document.title = meta.title + ' - velmara viewer';
    $('summary').textContent = meta.summary;
    const legend = $('legend');
    for (const [present, colour, shape, text] of [
      [meta.counts.pinned, '#f5f5f5', '0', 'pinned'],
      [meta.counts.partial, '#8cccff', '0', 'pinned on some axes'],
      [meta.counts.driven, '#ff8c1a', '50%', 'driven']]) {
      if (!present) continue;
      const mark = document.createElement('span');
      mark.className = 'mark';
      mark.style.border = '2px solid ' + colour;
      mark.style.borderRadius = shape;
      legend.appendChild(mark);
      legend.appendChild(document.createTextNode(text + ' (' + present + ')'));
    }

    function showTime() {
      toAddress();
      const t = times[frame];
      timeText.textContent = 't = ' + t.toFixed(decimals) + ' \u00b7 frame ' + frameNumber(frame) + ' / ' + lastFrame;
      slider.value = String(frame);
      let text = '';
      if (meta.nonFinite.length) {
        text = meta.nonFinite.length + ' of ' + F + ' frames hold NaN or infinite values ' +
               '(red marks under the slider), the first at t = ' + times[meta.nonFinite[0]].toFixed(decimals) + '.';
        if (hidden) text += ' This frame: ' + hidden + ' of ' + n + ' particles are not finite and are not drawn.';
        else if (nonFinite[frame]) text += ' This frame has non-finite velocities.';
      }
      warning.textContent = text;
      warning.hidden = !text;
    }

    function setMode(name) {
      mode = MODES[name] ?? 0;
      const range = meta.ranges[name];
      const diverging = mode === 2;
      const lo = range[0], hi = range[1] > range[0] ? range[1] : range[0] + 1;
      // The diverging map keeps grey at zero and the same colour for the same
      // size of strain either way: a scale that stops short on one side (strain
      // cannot go below -1) shows only that part of the map.
      const reach = Math.max(-lo, hi);
      const part = diverging ? [0.5 + 0.5 * lo / reach, 0.5 + 0.5 * hi / reach] : [0, 1];
      sampleMap(diverging ? MAPS.diverging : MAPS.sequential, lutBytes, part[0], part[1]);
      lut.needsUpdate = true;
      pointUniforms.uRange.value.set(lo, hi);
      lineUniforms.uRange.value.set(lo, hi);
      pointUniforms.uUseLut.value = diverging ? 0 : 1;
      lineUniforms.uUseLut.value = diverging ? 1 : 0;
      $('colour-name').textContent = {
        speed: 'speed |v| at the frame\'s time (length / time)',
        displacement: '|r - r0|, distance from the initial position',
        strain: 'spring strain (L - L0) / L0: grey at rest length, red longer, blue shorter' +
                (-lo < hi ? '; -1 is a spring of zero length' : ''),
        contacts: 'particles each touches (closer than their radii add up to)' }[name];
      // The middle mark: zero where the scale is signed, else the midpoint.
      const mid = diverging ? 0 : (lo + hi) / 2;
      $('colour-min').textContent = formatNumber(lo);
      $('colour-mid').textContent = formatNumber(mid);
      const at = (mid - lo) / (hi - lo);
      $('colour-mid').style.left = (100 * at).toFixed(2) + '%';
      $('colour-mid').style.visibility = at > 0.12 && at < 0.88 ? 'visible' : 'hidden';
      $('colour-max').textContent = formatNumber(hi);
      const bar = $('colour-bar').getContext('2d');
      const image = bar.createImageData(256, 1);
      image.data.set(lutBytes);
      for (let y = 0; y < 14; y++) bar.putImageData(image, 0, y);
      $('colour-by').value = name;
      setRadius();
      if (frame >= 0) { const f = frame; frame = -1; wanted = f; }
      dirty = true;
    }

    function go(f) {
      wanted = Math.max(0, Math.min(F - 1, f));
      dirty = true;
    }

    function setPlaying(on) {
      playing = on && F > 1;
      carry = 0;
      $('play').innerHTML = playing ? '&#10074;&#10074;' : '&#9654;';
      toAddress();
    }

    $('play').addEventListener('click', () => {
      if (!playing && wanted >= F - 1 && !$('loop').checked) go(0);
      setPlaying(!playing);
    });
    $('step').addEventListener('click', () => { setPlaying(false); go(wanted + 1); });
    $('step-back').addEventListener('click', () => { setPlaying(false); go(wanted - 1); });
    slider.addEventListener('input', () => { setPlaying(false); go(Number(slider.value)); });
    $('rate').addEventListener('change', (e) => { rate = Number(e.target.value); });
    $('colour-by').addEventListener('change', (e) => setMode(e.target.value));
    // In strain colouring the springs carry the colour: smaller particles hide less of them.
    const setRadius = () => {
      pointUniforms.uRadius.value = Number($('size').value) * (mode === 2 && !meta.radii ? 0.5 : 1);
      dirty = true;
    };
    $('size').addEventListener('input', setRadius);
    window.addEventListener('keydown', (e) => {
      if (e.target.tagName === 'SELECT' || (e.target.tagName === 'INPUT' && e.target.type !== 'range')) return;
      if (e.key === ' ' && e.target.tagName === 'BUTTON') return;  // the button's own click
      if (e.key === ' ') { $('play').click(); e.preventDefault(); }
      else if (e.key === 'ArrowRight') { setPlaying(false); go(wanted + 1); e.preventDefault(); }
      else if (e.key === 'ArrowLeft') { setPlaying(false); go(wanted - 1); e.preventDefault(); }
      else if (e.key === 'Home') { go(0); } else if (e.key === 'End') { go(F - 1); }
    });
    controls.addEventListener('change', () => { dirty = true; });

    // Non-finite frames as red ticks under the slider.
    const marks = $('marks');
    function drawMarks() {
      const w = marks.clientWidth;
      marks.width = w;
      const g = marks.getContext('2d');
      g.clearRect(0, 0, w, 4);
      g.fillStyle = '#ff5a47';
      for (const f of meta.nonFinite) g.fillRect(F > 1 ? Math.round(f / (F - 1) * (w - 2)) : 0, 0, 2, 4);
    }

    function resize() {
      const w = canvas.clientWidth, h = canvas.clientHeight;
      renderer.setSize(w, h, false);
      camera.aspect = w / Math.max(h, 1);
      camera.updateProjectionMatrix();
      // Pixels per unit of length at unit distance, for the particles' size.
      pointUniforms.uScale.value = renderer.getDrawingBufferSize(new THREE.Vector2()).y /
                                   (2 * Math.tan(THREE.MathUtils.degToRad(camera.fov / 2)));
      drawMarks();
      dirty = true;
    }
    window.addEventListener('resize', resize);

    // The axis triad and the length scale, in 2D over the scene, redrawn with it.
    const overlay = $('overlay');
    const AXES = [['x', '#ff6b5e'], ['y', '#6fd86f'], ['z', '#6aa8ff']];
    const triad = [[0, 0, 0], [0, 0, 0], [0, 0, 0]];   // each axis's screen direction (x right, y up) and depth
    const scaleBar = { length: 0, pixels: 0, target: [0, 0, 0], right: [1, 0, 0] };
    const inverse = new THREE.Quaternion(), axisDir = new THREE.Vector3();
    function drawOverlay() {
      const ratio = Math.min(window.devicePixelRatio || 1, 2);
      const w = overlay.clientWidth, h = overlay.clientHeight;
      if (overlay.width !== Math.round(w * ratio)) overlay.width = Math.round(w * ratio);
      if (overlay.height !== Math.round(h * ratio)) overlay.height = Math.round(h * ratio);
      const g = overlay.getContext('2d');
      g.setTransform(ratio, 0, 0, ratio, 0, 0);
      g.clearRect(0, 0, w, h);
      g.font = '600 12px system-ui, sans-serif';
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      g.lineCap = 'round';
      // Triad: the world axes as the camera sees them, the nearest drawn last.
      inverse.copy(camera.quaternion).invert();
      for (let k = 0; k < 3; k++) {
        axisDir.set(k === 0 ? 1 : 0, k === 1 ? 1 : 0, k === 2 ? 1 : 0).applyQuaternion(inverse);
        triad[k][0] = axisDir.x; triad[k][1] = axisDir.y; triad[k][2] = axisDir.z;
      }
      const cx = 44, cy = h / 2, arm = 30;
      for (const k of [0, 1, 2].sort((a, b) => triad[a][2] - triad[b][2])) {
        const [dx, dy] = triad[k];
        g.strokeStyle = AXES[k][1];
        g.fillStyle = AXES[k][1];
        g.lineWidth = 2.5;
        g.beginPath();
        g.moveTo(cx, cy);
        g.lineTo(cx + arm * dx, cy - arm * dy);
        g.stroke();
        const len = Math.hypot(dx, dy) || 1;
        g.fillText(AXES[k][0], cx + arm * dx + 9 * dx / len, cy - arm * dy - 9 * dy / len);
      }
      // Scale: a round length as long as it looks at the depth of the orbit's
      // centre (nearer things look larger, farther ones smaller).
      const depth = camera.position.distanceTo(controls.target);
      const perUnit = canvas.clientHeight / (2 * depth * Math.tan(THREE.MathUtils.degToRad(camera.fov / 2)));
      const e = Math.floor(Math.log10(140 / perUnit));
      let length = Math.pow(10, e);
      for (const m of [2, 5, 10]) if (m * Math.pow(10, e) * perUnit <= 140) length = m * Math.pow(10, e);
      const px = length * perUnit;
      scaleBar.length = length; scaleBar.pixels = px;
      controls.target.toArray(scaleBar.target);
      axisDir.set(1, 0, 0).applyQuaternion(camera.quaternion).toArray(scaleBar.right);
      const x0 = 100, y0 = cy + 10;
      g.strokeStyle = '#dde3ea';
      g.lineWidth = 2;
      g.beginPath();
      g.moveTo(x0, y0 - 5); g.lineTo(x0, y0); g.lineTo(x0 + px, y0); g.lineTo(x0 + px, y0 - 5);
      g.stroke();
      g.fillStyle = '#dde3ea';
      g.fillText(formatNumber(Number(length.toPrecision(12))), x0 + px / 2, y0 - 12);
      g.font = '11px system-ui, sans-serif';
      g.fillStyle = '#a9b3bf';
      g.fillText('length, at the orbit centre', x0 + px / 2, y0 + 12);
    }

    function render() {
      renderer.render(scene, camera);
      drawOverlay();
      renders++;
      if (!firstRender) { firstRender = true; document.body.dataset.ready = '1'; }
    }

    function tick(now) {
      requestAnimationFrame(tick);
      if (playing) {
        carry += rate;
        const steps = Math.floor(carry);
        if (steps > 0 && frame === wanted) {
          carry -= steps;
          let next = wanted + steps;
          if (next > F - 1) {
            if ($('loop').checked) next %= F;
            else { next = F - 1; setPlaying(false); }
          }
          go(next);
        } else if (frame !== wanted) {
          carry = Math.min(carry, 1);  // waiting for a frame from the server
        }
      }
      const t0 = performance.now();
      if (wanted !== frame && load(wanted)) { showTime(); dirty = true; }
      if (dirty && frame >= 0) {
        dirty = false;
        render();
        frameMs += 0.1 * (performance.now() - t0 - frameMs);  // the page's own time per frame drawn
      }
      const span = now - fpsWindowStart;
      if (span >= 500) {
        fps = renders * 1000 / span;
        renders = 0;
        fpsWindowStart = now;
        fpsText.textContent = fps > 0 ? fps.toFixed(0) + ' fps' : '- fps';
      }
    }

    // The address can name what to show: #frame=N (a frame number as the page
    // shows it, the nearest kept one with a stride) and &colour=NAME, so a link
    // or a headless browser's screenshot opens on that frame. The address
    // follows the frame shown whenever playback stops.
    function fromAddress() {
      const asked = new URLSearchParams(location.hash.replace(/^#/, ''));
      const f = Number(asked.get('frame'));
      const colour = asked.get('colour');
      if (colour in MODES && MODES[colour] !== mode) setMode(colour);
      if (asked.has('frame') && Number.isFinite(f)) {
        setPlaying(false);
        go(Math.round((f - meta.firstFrame) / meta.stride));
      }
    }
    function toAddress() {
      if (playing || frame < 0) return;
      const name = Object.keys(MODES)[mode];
      const hash = '#frame=' + frameNumber(frame) + (name !== meta.colour ? '&colour=' + name : '');
      if (location.hash === hash || (!location.hash && hash === '#frame=0')) return;
      try { history.replaceState(null, '', hash); } catch (err) { /* a page without an address (srcdoc) */ }
    }
    window.addEventListener('hashchange', fromAddress);

    setMode(meta.colour in MODES ? meta.colour : 'speed');
    resize();
    go(0);
    fromAddress();
    // Drawn at once, before the first animation frame, so that the page holds
    // its picture when it has loaded.
    if (load(wanted)) { showTime(); render(); dirty = false; }
    requestAnimationFrame(tick);

    // Read-only hook for tests and scripts: counts come from the geometry drawn.
    const pixel = new THREE.Vector3();
    const glVersion = renderer.getContext().getParameter(renderer.getContext().VERSION);
    window.velmaraViewer = Object.freeze({
      get frame() { return frame; },
      get stats() {
        const gl = renderer.getContext();
        return {
          ready: firstRender, frame, frames: F, time: frame >= 0 ? times[frame] : null,
          timeText: timeText.textContent, playing, fps, frameMs,
          // What the last draw submitted (three's own count), less what the shaders dropped.
          particles: renderer.info.render.points - hidden,
          particlesInTrajectory: n,
          springs: renderer.info.render.lines - boxEdges,
          springsPerSpring: lines.visible,
          hiddenParticles: hidden, nonFiniteFrames: meta.nonFinite.length,
          colour: Object.keys(MODES)[mode], box: meta.box !== null,
          colourScale: [...document.querySelectorAll('#colour-scale span')].map(
            (e) => (e.style.visibility === 'hidden' ? '' : e.textContent)),
          triad: triad.map((d) => d.slice()),
          scaleBar: { length: scaleBar.length, pixels: scaleBar.pixels, target: scaleBar.target.slice(),
                      right: scaleBar.right.slice(), cssHeight: canvas.clientHeight },
          renderer: glVersion,
          width: gl.drawingBufferWidth, height: gl.drawingBufferHeight,
        };
      },
      // A point's place in the drawing buffer, in pixels from the bottom left.
      project(x, y, z) {
        pixel.set(x, y, z).project(camera);
        const gl = renderer.getContext();
        return [(pixel.x + 1) / 2 * gl.drawingBufferWidth, (pixel.y + 1) / 2 * gl.drawingBufferHeight];
      },
      // Particle i's position as drawn (null when it is not finite in this frame).
      particle(i) {
        return finite[i] ? [pointPos[3 * i], pointPos[3 * i + 1], pointPos[3 * i + 2]] : null;
      },
      // RGBA bytes of a block of the drawing buffer, drawn afresh first.
      readPixels(x, y, w, h) {
        render();
        const gl = renderer.getContext();
        const out = new Uint8Array(w * h * 4);
        gl.readPixels(x, y, w, h, gl.RGBA, gl.UNSIGNED_BYTE, out);
        return out;
      },
    });
  }

  try {
    start();
  } catch (err) {
    fail('The viewer could not start: ' + err.message, err);
  }
})();
