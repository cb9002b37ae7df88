// What the browser tests share: the programs they need, a root directory for the test host that
// also serves the library and the test page, and headless Chromium with that page loaded.

import { existsSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { NGINX, startStaticHost } from './host.js';

const here = dirname(fileURLToPath(import.meta.url));
const library = resolve(here, '../..');
/** The release build directory: WENDLECROW_BIN, default build/release of the repository. */
export const bin = resolve(process.env.WENDLECROW_BIN ?? join(library, '../../build/release'));
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
/**
 * Whether the tests that print figures run at the size their figures are quoted at
 * (BAKE_READER_FIGURES=1, as `make bench-web` runs them). Otherwise they run on the smallest
 * loads that still show what they assert, and their figures say only that the code path works.
 */
export const FULL_FIGURES = process.env.BAKE_READER_FIGURES === '1';

/**
 * The reason to skip a browser test (a missing program), or false. Under CI a missing program
 * fails instead.
 */
export function skipReason() {
  const required = [join(bin, 'apps/tools/packsplit'), join(bin, 'tools/sample-world'), chromium, NGINX,
    join(library, 'node_modules/puppeteer-core')];
  const missing = required.filter((path) => !existsSync(path));
  if (missing.length > 0 && process.env.CI) throw new Error(`browser test needs ${missing.join(', ')}`);
  return missing.length > 0 ? `missing ${missing.join(', ')}` : false;
}

// Trees of many small files are made and removed much faster on tmpfs than on a disk file system
// (where a removal may wait for the device to discard each file's blocks).
const SCRATCH = process.env.BAKE_READER_SCRATCH ?? (existsSync('/dev/shm') ? '/dev/shm' : tmpdir());

/** Temporary directories (on tmpfs where there is one), removed by `remove()`. */
export function scratch(...prefixes) {
  const directories = prefixes.map((prefix) => mkdtempSync(join(SCRATCH, prefix)));
  const remove = () => directories.forEach((directory) => rmSync(directory, { recursive: true, force: true }));
  return { directories, remove };
}

// Puts the library (/lib), its packages (/node_modules) and the test page (/page) under `root`.
function serveLibrary(root) {
  symlinkSync(join(library, 'src'), join(root, 'lib'));
  symlinkSync(join(library, 'node_modules'), join(root, 'node_modules'));
  symlinkSync(join(here, 'page'), join(root, 'page'));
}

/**
 * Headless Chromium with a profile of its own for its life, and without puppeteer's network
 * monitoring (which alone costs a large part of the throughput the tests print).
 */
function launchBrowser() {
  const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  return puppeteer.launch({ executablePath: chromium, headless: true, args, networkEnabled: false });
}

/** Loads (or loads again) the test page from `origin` in `page`, and waits for its harness. */
export async function loadHarness(page, origin) {
  await page.goto(`${origin}/page/index.html`);
  await page.waitForFunction(() => window.harnessReady === true);
}

/**
 * A new tab of `browser` (or of one of its contexts) with the test page loaded; errors in the page
 * are printed.
 */
export async function openHarness(browser, origin) {
  const page = await browser.newPage();
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await loadHarness(page, origin);
  return page;
}

/** Calls `window.harness[name](...args)` in the page. */
export function harnessCall(page, name, ...args) {
  return page.evaluate((n, a) => window.harness[n](...a), name, args);
}

/**
 * nginx serving `root` (with the library and the test page added, and `hostOptions` for
 * startStaticHost) and Chromium with the test page loaded from it. `stop()` ends both.
 */
export async function startSession(root, hostOptions = {}) {
  serveLibrary(root);
  const host = await startStaticHost(root, hostOptions);
  let browser;
  try {
    browser = await launchBrowser();
    const page = await openHarness(browser, host.origin);
    const stop = async () => {
      await browser.close();
      await host.stop();
    };
    return { host, browser, page, stop };
  } catch (error) {
    await browser?.close();
    await host.stop();
    throw error;
  }
}
