// Headless Chromium around the panel page: one browser per test file, one
// context per panel, served either by the fake host or by the harness.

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

// A browser context sized like the panel window. The page gets a shell-like
// bridge that only resizes and records the views the page reports (its
// commands go over HTTP to the host), so the viewport follows the window sizes
// the page asks for; with `resumed`, the page is one the shell rebuilt.
// `problems` collects page errors, CSP violations and failed requests. With
// `fakeStudio`, the studio's settings endpoint is answered here and its
// requests recorded.
async function newPanelPage(browser, url, { locale = 'en-US', fakeStudio = false, resumed = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 520, height: 720 }, locale });
  const sizes = [];
  const views = [];
  const studioPuts = [];
  const problems = [];
  await context.exposeBinding('__orvikTestResize', async ({ page }, width, height) => {
    sizes.push([width, height]);
    await page.setViewportSize({ width, height });
  });
  await context.exposeBinding('__orvikTestView', async (_, view) => {
    views.push(view);
  });
  await context.addInitScript((rebuilt) => {
    window.__ORVIK_BRIDGE__ = {
      setWindowSize: (w, h) => window.__orvikTestResize(w, h),
      showingView: (view) => window.__orvikTestView(view),
      resumed: rebuilt,
    };
    // Every text these elements show, from the first, so a test can check
    // a sequence without racing the page's polls.
    const ids = ['welcome-label', 'server-state'];
    window.__seen = Object.fromEntries(ids.map((id) => [id, []]));
    new MutationObserver(() => {
      for (const id of ids) {
        const text = document.getElementById(id)?.textContent;
        const list = window.__seen[id];
        if (typeof text === 'string' && list[list.length - 1] !== text) list.push(text);
      }
    }).observe(document, { childList: true, subtree: true, characterData: true });
  }, resumed);
  if (fakeStudio) {
    await context.route('http://127.0.0.1:8787/**', async (route) => {
      const req = route.request();
      if (req.method() === 'PUT') studioPuts.push({ url: req.url(), body: req.postData() });
      await route.fulfill({ status: 200, headers: CORS, contentType: 'application/json', body: '{}' });
    });
  }
  const page = await context.newPage();
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const where = msg.location()?.url ?? '';
    // Command rejections are answered 400 by design; the logo may be missing;
    // the settings update to a studio that is off fails, and the page ignores it.
    if (where.endsWith('/logo.png') || where.includes('/invoke/')) return;
    if (where.startsWith('http://127.0.0.1:8787/')) return;
    problems.push(`console: ${msg.text()} ${where}`);
  });
  await page.goto(url);
  return { context, page, sizes, views, studioPuts, problems };
}

// Opens the panel against a new fake host.
export async function openPanel(browser, hostOpts = {}, { locale = 'en-US', resumed = false } = {}) {
  const host = await startFakeHost(hostOpts);
  const p = await newPanelPage(browser, host.url, { locale, fakeStudio: true, resumed });
  const close = async () => {
    await p.context.close();
    await host.close();
  };
  return { ...p, host, close };
}

// Opens the panel served by a running harness (see harness.mjs).
export async function openHarnessPanel(browser, run, { locale = 'en-US' } = {}) {
  const p = await newPanelPage(browser, run.url, { locale });
  return { ...p, close: () => p.context.close() };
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

export const WAIT = { timeout: 30000 };

export const text = (page, sel) => page.locator(sel).first().textContent();
export const hasClass = (page, sel, cls) => page.locator(sel).evaluate((el, c) => el.classList.contains(c), cls);
export const waitText = (page, sel, want, wait = WAIT) =>
  page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want], wait);
export const waitVisible = (page, id, wait = WAIT) =>
  page.waitForFunction((i) => !document.getElementById(i).classList.contains('hidden'), id, wait);
// The texts an element (welcome-label or server-state) has shown so far.
export const seen = (page, id) => page.evaluate((i) => window.__seen[i], id);
// How far the visible view reaches beyond the window; the page is laid out
// never to scroll at the sizes it asks for.
export const overflow = (page) =>
  page.evaluate(() => {
    const view = document.querySelector('.view:not(.hidden)');
    return Math.max(0, view.scrollHeight - view.clientHeight, document.body.scrollHeight - window.innerHeight);
  });
