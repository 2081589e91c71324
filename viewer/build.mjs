// Bundles three.js (the classes named in src/three-entry.js) into the Python
// package's data, where velmara.viewer inlines it into every page it writes.
// The bundle is built, never committed: bash scripts/build-viewer.sh.
import { build } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(here, '../python/velmara/viewer/assets/three.bundle.js');
const three = JSON.parse(fs.readFileSync(path.join(here, 'node_modules/three/package.json'), 'utf8'));
const license = fs.readFileSync(path.join(here, 'node_modules/three/LICENSE'), 'utf8').trim();

const tmp = out + '.tmp';
await build({
  entryPoints: [path.join(here, 'src/three-entry.js')],
  bundle: true,
  format: 'iife',
  globalName: 'THREE',
  minify: true,
  target: 'es2020',
  legalComments: 'none',  // the full licence goes in the banner instead
  banner: { js: `/* three.js ${three.version}, https://threejs.org\n${license}\n*/` },
  outfile: tmp,
  logLevel: 'warning',
});
fs.renameSync(tmp, out);
console.log(`viewer: bundled three.js ${three.version} into ${path.relative(process.cwd(), out)} ` +
            `(${(fs.statSync(out).size / 1024).toFixed(0)} KiB)`);
