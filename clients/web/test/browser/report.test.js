// The page of `packsplit report` in a real browser: headless Chromium, with a fresh profile and
// the network off, opens the page from disk. Nothing may be requested but the file itself, no
// error may reach the console, the treemap and histogram must be drawn, and hovering or clicking
// a treemap cell shows its namespace, kind and size. A page made from a bake whose namespace
// label holds markup must render with the label as text and run nothing of it.
//
// Needs the release build (packsplit, sample-world) and /usr/bin/chromium; without them the test
// is skipped, except under CI, where it fails.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, it } from 'node:test';
import puppeteer from 'puppeteer-core';
import { buildArchive, bytesOf } from '../fixtures.js';
import { bin, scratch, skipReason } from './session.js';

const skip = skipReason();
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const packsplit = join(bin, 'apps/tools/packsplit');
const HOSTILE_LABEL = '<script>alert(1)</script>"\'&';

function run(program, args) {
  return execFileSync(program, args, { stdio: ['ignore', 'pipe', 'inherit'], encoding: 'utf8' });
}

function bakeWorld(work, name, seed) {
  const world = join(work, `world-${name}`);
  run(join(bin, 'tools/sample-world'), ['--output', world, '--seed', String(seed), '--resources', '800', '--bytes', '2M']);
  const out = join(work, name);
  run(packsplit, ['--eor-portal', join(world, 'client_portal.dat'), '--eor-cell', join(world, 'client_cell_1.dat'),
    '--eor-local', join(world, 'client_local_English.dat'), '--output', out]);
  return out;
}

// A bake with a namespace whose label is markup with both quote characters (entries in index
// order: '<' sorts before 'e').
function bakeHostile(work) {
  const archive = join(work, 'hostile.wca');
  writeFileSync(archive, buildArchive([
    { namespace: HOSTILE_LABEL, id: 0x06000001, bytes: bytesOf('planted') },
    { namespace: 'eor/portal', id: 0x01000001, bytes: bytesOf('a graphics object') },
  ]));
  const out = join(work, 'hostile');
  run(packsplit, ['--input', archive, '--output', out]);
  return out;
}

/** Chromium as the brief of these tests asks: headless, no sandbox (root), no network services. */
function launch(profile) {
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

/** Opens `file` offline in a new tab, recording requests, console errors, page errors and dialogs. */
async function open(browser, file) {
  const page = await browser.newPage();
  const seen = { requests: [], errors: [], dialogs: [] };
  page.on('request', (request) => seen.requests.push(request.url()));
  page.on('console', (message) => { if (message.type() === 'error') seen.errors.push(message.text()); });
  page.on('pageerror', (error) => seen.errors.push(error.message));
  page.on('dialog', async (dialog) => { seen.dialogs.push(dialog.message()); await dialog.dismiss(); });
  await page.setOfflineMode(true);
  await page.setViewport({ width: 1100, height: 900 });
  const url = pathToFileURL(file).href;
  await page.goto(url, { waitUntil: 'load' });
  return { page, seen, url };
}

async function boxOf(page, selector) {
  const element = await page.$(selector);
  assert.ok(element, `${selector} is on the page`);
  return element.boundingBox();
}

describe('the report page in headless Chromium', { skip }, () => {
  let directories;
  let browser;
  let work;

  before(async () => {
    directories = scratch('report-page-work-', 'report-page-profile-');
    [work] = directories.directories;
    browser = await launch(directories.directories[1]);
  });

  after(async () => {
    await browser?.close();
    directories?.remove();
  });

  it('draws the treemap and histogram from disk with no request and no error, and shows a cell on hover and click', async (t) => {
    const old = bakeWorld(work, 'old', 7);
    const next = bakeWorld(work, 'new', 8);
    const file = join(work, 'report.html');
    const line = run(packsplit, ['report', '--base', old, '--output', file, next]);
    assert.match(line, /^report: .* written — \d+ resources, \d+ bytes; vs .*: \+\d+ ~\d+ -\d+, \d+ bytes to upload\n$/);

    const { page, seen, url } = await open(browser, file);
    for (const selector of ['#treemap', '#histogram']) {
      const box = await boxOf(page, selector);
      assert.ok(box.width > 0 && box.height > 0, `${selector} has a size`);
    }
    const cells = await page.$$eval('#treemap rect.cell', (rects) => rects.filter((r) => r.getBBox().width > 0).length);
    const bars = await page.$$eval('#histogram rect', (rects) => rects.filter((r) => r.getBBox().height > 0).length);
    assert.ok(cells > 0, 'the treemap has cells');
    assert.ok(bars > 0, 'the histogram has bars');

    // The largest cell by area, then another one: hover shows the first, a click the second.
    const order = await page.$$eval('#treemap rect.cell', (rects) => rects
      .map((r, index) => ({ index, area: r.width.baseVal.value * r.height.baseVal.value }))
      .sort((a, b) => b.area - a.area).map((c) => c.index));
    const expectedText = (index) => page.$$eval('#treemap rect.cell', (rects, i) => {
      const d = rects[i].dataset;
      return `${d.namespace} / ${d.kind} / ${d.resource}: ${d.human} (${d.size} bytes)`;
    }, index);
    const cellHandles = await page.$$('#treemap rect.cell');
    await cellHandles[order[0]].hover();
    assert.equal(await page.$eval('#cell-info', (e) => e.textContent), await expectedText(order[0]));
    await cellHandles[order[1]].click();
    assert.equal(await page.$eval('#cell-info', (e) => e.textContent), await expectedText(order[1]));
    assert.match(await page.$eval('#cell-info', (e) => e.textContent), /^eor\/\w+ \/ \w+ \/ .+: .+ \(\d+ bytes\)$/);

    const screenshot = join(work, 'report.png');
    await page.screenshot({ path: screenshot, fullPage: true });
    if (process.env.REPORT_SCREENSHOT) copyFileSync(screenshot, process.env.REPORT_SCREENSHOT);
    t.diagnostic(`${cells} treemap cells, ${bars} histogram bars; screenshot ${screenshot}`);

    assert.deepEqual(seen.requests.filter((requested) => requested !== url), []);
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.dialogs, []);
    await page.close();
  });

  it('shows a namespace label holding markup as text and runs none of it', async () => {
    const tree = bakeHostile(work);
    const file = join(work, 'hostile.html');
    run(packsplit, ['report', '--base', tree, '--output', file, tree]);

    const { page, seen, url } = await open(browser, file);
    const labels = await page.$$eval('#kinds td:first-child', (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(labels, [HOSTILE_LABEL, 'eor/portal']);
    const data = await page.$eval('#report-data', (e) => JSON.parse(e.textContent));
    assert.deepEqual(data.tree.namespaces.map((n) => n.namespace), [HOSTILE_LABEL, 'eor/portal']);
    assert.equal(await page.$$eval('script', (scripts) => scripts.length), 2);
    const hostileCell = await page.$$eval('#treemap rect.cell', (rects) => rects.map((r) => r.dataset.namespace));
    assert.ok(hostileCell.includes(HOSTILE_LABEL));
    assert.deepEqual(seen.requests.filter((requested) => requested !== url), []);
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.dialogs, []);
    await page.close();
  });
});
