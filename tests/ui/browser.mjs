// Headless Chromium around the panel page: one browser per test file, one
// context per panel. The page gets a shell-like bridge that only resizes (its
// commands go over HTTP to the fake host, as with the harness), so the
// viewport follows the window sizes the page asks for.

import path from 'node:path';
import fs from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startFakeHost } from './fake-host.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const SHOTS_DIR = process.env.OV_UI_SCREENSHOTS || path.join(ROOT, 'build', 'ui-screenshots');

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
  });
}

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'PUT, OPTIONS',
  'Access-Control-Allow-Headers': 'Content-Type',
};

// Opens the panel against a new fake host. `problems` collects page errors,
// CSP violations and failed requests.
export async function openPanel(browser, hostOpts = {}, { locale = 'en-US' } = {}) {
  const host = await startFakeHost(hostOpts);
  const context = await browser.newContext({ viewport: { width: 520, height: 720 }, locale });
  const sizes = [];
  const studioPuts = [];
  const problems = [];
  await context.exposeBinding('__orvikTestResize', async ({ page }, width, height) => {
    sizes.push([width, height]);
    await page.setViewportSize({ width, height });
  });
  await context.addInitScript(() => {
    window.__ORVIK_BRIDGE__ = { setWindowSize: (w, h) => window.__orvikTestResize(w, h) };
  });
  // The studio is not running in these tests; its settings endpoint is answered here.
  await context.route('http://127.0.0.1:8787/**', async (route) => {
    const req = route.request();
    if (req.method() === 'PUT') studioPuts.push({ url: req.url(), body: req.postData() });
    await route.fulfill({ status: 200, headers: CORS, contentType: 'application/json', body: '{}' });
  });
  const page = await context.newPage();
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const where = msg.location()?.url ?? '';
    // Command rejections are answered 400 by design; the logo may be missing.
    if (where.endsWith('/logo.png') || where.includes('/invoke/')) return;
    problems.push(`console: ${msg.text()} ${where}`);
  });
  await page.goto(host.url);
  const close = async () => {
    await context.close();
    await host.close();
  };
  return { host, page, sizes, studioPuts, problems, close };
}

export async function screenshot(page, name) {
  await fs.mkdir(SHOTS_DIR, { recursive: true });
  // Let transitions settle so the picture shows the state, not an animation frame.
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(SHOTS_DIR, `${name}.png`) });
}

export const viewport = (page) => {
  const v = page.viewportSize();
  return [v.width, v.height];
};
