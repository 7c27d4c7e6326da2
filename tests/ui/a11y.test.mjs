// The panel as a screen reader meets it: axe-core's rules run in Chromium on
// the welcome view, the token help and the host view, in both languages. Only
// the colour contrast of the fixed colour scheme is accepted (see README).

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import { WAIT, launchBrowser, openPanel, waitVisible } from './browser.mjs';

const AXE = await fs.readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const ACCEPTED = new Set(['color-contrast']);
const SAVED = { welcomeCompleted: true, modelId: 'small-music', hfToken: 'hf_saved' };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// axe's findings on the page as it stands: [rule id, the nodes' selectors].
async function findings(page) {
  // Evaluated through the browser's debugging channel, which the page's
  // Content-Security-Policy does not govern: the page under test stays as shipped.
  await page.evaluate(AXE);
  const result = await page.evaluate(() =>
    window.axe.run(document, { resultTypes: ['violations'], rules: { region: { enabled: true } } }),
  );
  return result.violations.map((v) => [v.id, v.nodes.map((n) => n.target.join(' '))]);
}

function unaccepted(found) {
  return found.filter(([id]) => !ACCEPTED.has(id));
}

for (const locale of ['en', 'ja']) {
  describe(`accessibility (${locale})`, () => {
    test('the welcome view and its token help', async () => {
      const p = await openPanel(browser, { saved: { locale } });
      try {
        await p.page.waitForFunction(() => document.querySelector('.card.selected'), null, WAIT);
        assert.deepEqual(unaccepted(await findings(p.page)), []);
        await p.page.click('#btn-token-help');
        await waitVisible(p.page, 'token-help');
        assert.deepEqual(unaccepted(await findings(p.page)), []);
        assert.deepEqual(p.problems, []);
      } finally {
        await p.close();
      }
    });

    test('the host view', async () => {
      const p = await openPanel(browser, { saved: { ...SAVED, locale } });
      try {
        await waitVisible(p.page, 'view-host');
        await p.page.waitForFunction(() => document.querySelector('#url-list a, #url-list button'), null, WAIT);
        assert.deepEqual(unaccepted(await findings(p.page)), []);
        assert.deepEqual(p.problems, []);
      } finally {
        await p.close();
      }
    });
  });
}
