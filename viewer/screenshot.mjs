// A PNG of a viewer page at one frame:
//   node screenshot.mjs PAGE.html OUT.png [--frame N] [--colour speed|displacement|strain]
// scripts/viewer-screenshot.sh makes docs/viewer-membrane.png with it.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { openPage, waitReady, withBrowser } from './lib/browser.mjs';

const [input, output, ...rest] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: node screenshot.mjs PAGE.html OUT.png [--frame N] [--colour NAME]');
  process.exit(2);
}
const option = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 ? rest[i + 1] : fallback;
};
const frame = Number(option('--frame', 0));
const colour = option('--colour', null);

// The page opens on the frame and colouring its address names.
const url = pathToFileURL(path.resolve(input)).href + `#frame=${frame}` + (colour ? `&colour=${colour}` : '');

await withBrowser(async (browser) => {
  const { page, errors } = await openPage(browser, url);
  await waitReady(page);
  // The frame-rate readout says nothing in a still picture.
  await page.$eval('#fps', (e) => { e.style.visibility = 'hidden'; });
  if (errors.length) throw new Error('the page reported errors: ' + errors.join('; '));
  const tmp = output + '.tmp.png';
  await page.screenshot({ path: tmp });
  fs.renameSync(tmp, output);
  console.log(`wrote ${output} (frame ${frame})`);
});
