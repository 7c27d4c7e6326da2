// The panel page in headless Chromium against the scripted host, for what a
// real studio does not produce on demand: machine-independent hardware and
// addresses, start failures, slow or vanishing answers, pinned studio states.
// The main flows run against the real host in panel.harness.test.mjs.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT, hasClass, launchBrowser, openPanel, seen, text, viewport, waitText, waitVisible } from './browser.mjs';
import { STUDIO_LOAD, STUDIO_READY as STUDIO_READY_STATUS, HARDWARE_CPU } from './fake-host.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function waitUntil(check, what) {
  const end = Date.now() + WAIT.timeout;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const SAVED = { welcomeCompleted: true, modelId: 'small-music', hfToken: 'hf_saved', locale: 'en' };

describe('welcome flow', () => {
  test('a failure before the model wait returns to the form', async () => {
    const p = await openPanel(browser, { startError: 'Runtime not found: runtime.zip is missing' });
    const { page } = p;
    try {
      await page.waitForFunction(() => document.querySelector('.card.selected'), null, WAIT);
      await page.fill('#hf-token', 'hf_abc');
      await page.click('#btn-continue');
      await waitText(page, '#welcome-error', 'Runtime not found: runtime.zip is missing');
      assert.equal(await hasClass(page, 'body', 'setup-busy'), false);
      assert.equal(await page.locator('#welcome-form').isVisible(), true);
      assert.equal(await page.locator('#welcome-progress').isVisible(), true);
      assert.equal(await page.locator('#btn-continue').isDisabled(), false);
      assert.deepEqual(viewport(page), [520, 720]);
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });

});

describe('model wait', () => {
  // Runs the welcome flow up to the studio's download.
  async function untilDownloading(p) {
    await p.page.waitForFunction(() => document.querySelector('.card.selected'), null, WAIT);
    await p.page.fill('#hf-token', 'hf_abc');
    await p.page.click('#btn-continue');
    await waitText(p.page, '#welcome-label', 'Downloading model');
  }

  test('a slow studio keeps its last status with the busy-disk note', async () => {
    const p = await openPanel(browser, { studio: [{ ms: 60000, status: STUDIO_LOAD[0].status }] });
    const { page, host } = p;
    try {
      await untilDownloading(p);
      host.failSetup('GET /api/setup: Read timed out (os error 110)');
      await waitText(page, '#welcome-detail', 'audio model · 1.2 GB of 3.2 GB · UI waiting on busy disk (still working)');
      assert.equal(await text(page, '#welcome-label'), 'Downloading model');
      assert.equal(await hasClass(page, 'body', 'setup-busy'), true);
      // The note is shown again at most every 4 s, not on every failed poll.
      const changes = await page.evaluate(() => {
        const detail = document.getElementById('welcome-detail');
        let n = 0;
        new MutationObserver(() => n++).observe(detail, { childList: true, characterData: true, subtree: true });
        return new Promise((resolve) => setTimeout(() => resolve(n), 2500));
      });
      assert.ok(changes <= 1, `detail rewritten ${changes} times in 2.5 s`);
      host.failSetup(null);
      host.pinStudio(STUDIO_READY_STATUS);
      await waitText(page, '#server-state', 'On — studio is ready');
      assert.deepEqual(host.calledWith('complete_welcome'), [{ modelId: 'small-music' }]);
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });

  test('a server that stops during the model wait ends in the host view (in Japanese)', async () => {
    const p = await openPanel(browser, {
      studio: [{ ms: 60000, status: STUDIO_LOAD[0].status }],
      saved: { locale: 'ja' },
    });
    const { page, host } = p;
    try {
      await untilDownloading(p);
      const labels = await seen(page, 'welcome-label');
      assert.ok(labels.includes('ローカルサーバーを起動中…'), labels.join(' | '));
      host.crash();
      await waitVisible(page, 'view-host');
      await waitText(page, '#host-error', 'セットアップ中にサーバーが停止しました。ホストログを確認して再試行してください。');
      await waitText(page, '#server-state', 'オフ');
      assert.deepEqual(host.calledWith('complete_welcome'), []);
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });
});

describe('saved setup', () => {
  test('while the studio loads: steps, a loading card and inert addresses', async () => {
    const p = await openPanel(browser, { saved: SAVED });
    const { page, host } = p;
    try {
      host.pinStudio({ ...STUDIO_LOAD[0].status, model_id: 'small-music' });
      await waitVisible(page, 'view-host');
      await waitUntil(() => host.calledWith('start_server').length === 1, 'auto-start');
      assert.deepEqual(p.views, ['host']);
      await waitText(page, '#server-state', 'Loading — Downloading model');
      await page.waitForFunction(() => document.querySelector('#load-steps li.current'), null, WAIT);
      const steps = await page.locator('#load-steps li').evaluateAll((items) =>
        items.map((li) => [li.className, li.querySelector('.title').textContent]),
      );
      assert.deepEqual(steps.slice(0, 3), [
        ['done', 'Start local server'],
        ['done', 'Install Python runtime'],
        ['current', 'Download audio model weights'],
      ]);
      assert.equal(await hasClass(page, '#server-toggle-wrap', 'loading'), true);
      assert.equal(await hasClass(page, '#url-list', 'waiting'), true);
      await waitVisible(page, 'host-progress');

      host.pinStudio(null);
      await waitText(page, '#server-state', 'On — studio is ready');
      assert.equal(await hasClass(page, '#url-list', 'waiting'), false);
      assert.equal(await page.locator('#load-steps').isVisible(), false);
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });

  test('continue with the saved model and token while the server runs only completes the welcome', async () => {
    // A token and model but no welcome flag: an interrupted first run.
    const p = await openPanel(browser, {
      saved: { welcomeCompleted: false, modelId: 'small-music', hfToken: 'hf_saved' },
    });
    const { page, host } = p;
    try {
      await waitText(page, '#server-state', 'On — studio is ready');
      await page.click('#btn-back-setup');
      await waitVisible(page, 'view-welcome');
      assert.deepEqual(viewport(page), [520, 720]);
      assert.equal(await page.inputValue('#hf-token'), 'hf_saved');
      assert.equal(await text(page, '#btn-continue'), 'Save & continue');
      const starts = host.calledWith('start_server').length;
      await page.click('#btn-continue');
      await waitVisible(page, 'view-host');
      await waitUntil(() => host.calledWith('complete_welcome').length === 1, 'complete_welcome');
      assert.deepEqual(host.calledWith('complete_welcome'), [{ modelId: 'small-music' }]);
      assert.equal(host.calledWith('start_server').length, starts);
      assert.deepEqual(host.calledWith('configure_first_run'), []);
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });
});

describe('a page the shell rebuilt after releasing it in the tray', () => {
  test('opens on the host view as it stands, starts nothing, and reports its views', async () => {
    const p = await openPanel(browser, { saved: SAVED }, { resumed: true });
    const { page, host, views } = p;
    try {
      await waitVisible(page, 'view-host');
      await waitText(page, '#server-state', 'Off');
      await waitUntil(() => views.length === 1, 'the view report');
      assert.deepEqual(views, ['host']);
      assert.equal(await page.locator('#view-welcome').isVisible(), false);
      assert.equal(await page.locator('#server-toggle').isChecked(), false);
      // The user may have stopped the server from the tray: no auto-start.
      await page.waitForTimeout(1500);
      assert.deepEqual(host.calledWith('start_server'), []);
      // What the welcome view needs is there for the back button.
      await page.click('#btn-back-setup');
      await waitVisible(page, 'view-welcome');
      await page.waitForFunction(() => document.querySelector('.card.selected'), null, WAIT);
      assert.equal(await page.inputValue('#hf-token'), 'hf_saved');
      assert.deepEqual(views, ['host', 'welcome']);
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });
});

describe('addresses', () => {
  test('network addresses wait behind a toggle; Open hands the address to the host', async () => {
    const p = await openPanel(browser, { saved: SAVED });
    const { page, host } = p;
    try {
      await waitText(page, '#server-state', 'On — studio is ready');
      // Only the local address is listed until the user asks for the others.
      assert.equal(await page.locator('#url-list .link').count(), 1);
      assert.equal(await text(page, '#url-list .link-label'), 'This PC');
      assert.equal(await text(page, '#url-list .link a'), 'http://127.0.0.1:8787/');
      assert.equal(await text(page, '.url-more'), 'Show LAN / Tailscale');

      await page.click('.url-more');
      await page.waitForFunction(() => document.querySelectorAll('#url-list .link').length === 2, null, WAIT);
      assert.equal(await text(page, '.url-more'), 'Hide LAN / Tailscale');
      assert.equal(await page.evaluate(() => localStorage.getItem('orvik-show-network-urls')), '1');
      await page.locator('#url-list .link').nth(1).locator('a').click();
      await page.locator('#url-list .link').nth(0).locator('button').click();
      await waitUntil(() => host.calledWith('open_in_browser').length === 2, 'open_in_browser');
      assert.deepEqual(host.calledWith('open_in_browser'), [
        { url: 'http://192.0.2.10:8787/' },
        { url: 'http://127.0.0.1:8787/' },
      ]);
      assert.equal(page.url(), host.url, 'the panel itself never navigates');
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });
});

describe('language', () => {
  test('the saved language wins over the browser language in the host view', async () => {
    const p = await openPanel(browser, {
      saved: { welcomeCompleted: true, modelId: 'small-music', hfToken: 'hf_saved', locale: 'ja' },
    });
    const { page } = p;
    try {
      await waitText(page, '#server-state', 'オン — スタジオ準備完了');
      assert.equal(await hasClass(page, 'html', 'lang-ja'), true);
      assert.equal(await text(page, '#host-model-line'), 'モデル: Small Music · http://127.0.0.1:8787');
      assert.equal(await text(page, '#host-version'), 'バージョン 0.0.84-test');
      assert.equal(await text(page, '#btn-back-setup'), '← モデルとトークンを変更');
      assert.equal(await page.locator('.footnote code').innerText(), 'http://127.0.0.1:8787');
      assert.equal(await text(page, '#url-list .link button'), '開く');

      await page.click('#btn-lang-host');
      await waitText(page, '#server-state', 'On — studio is ready');
      await waitText(page, '#host-model-line', 'Model: Small Music · http://127.0.0.1:8787');
      assert.equal(await text(page, '#host-version'), 'Version 0.0.84-test');
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });
});

describe('welcome view details', () => {
  test('token help, ineligible card and host texts shown as text', async () => {
    const p = await openPanel(browser, {
      hardware: { ...HARDWARE_CPU, summary: '<img src=x id=injected> GPU', advice: '<b>bold</b>' },
    });
    const { page, host } = p;
    try {
      await page.waitForFunction(() => document.querySelector('.card.selected'), null, WAIT);
      assert.equal(await text(page, '#hw-detail .hw-summary'), '<img src=x id=injected> GPU');
      assert.equal(await page.locator('#injected, #hw-detail b').count(), 0);

      await page.click('#btn-token-help');
      assert.equal(await page.locator('#token-help').isVisible(), true);
      await page.click('#btn-open-model');
      await page.click('#btn-open-token');
      await page.mouse.click(5, 5);
      assert.equal(await page.locator('#token-help').isVisible(), false);

      // A card the machine is not eligible for can still be chosen.
      await page.click('.card[data-model="medium"]');
      assert.equal(await page.locator('.card.selected').getAttribute('data-model'), 'medium');
      await page.click('#btn-token-help');
      await page.click('#btn-open-model');
      await page.click('#btn-close-help');
      assert.equal(await page.locator('#token-help').isVisible(), false);

      // The page's policy refuses inline scripts and frames.
      const refused = await page.evaluate(() => {
        const seen = [];
        document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
        const script = document.createElement('script');
        script.textContent = 'window.__inlineRan = true';
        document.body.append(script);
        const frame = document.createElement('iframe');
        frame.src = location.href;
        document.body.append(frame);
        return new Promise((resolve) => setTimeout(() => resolve([seen, window.__inlineRan]), 300));
      });
      assert.deepEqual(refused, [['script-src-elem', 'frame-src'], undefined]);
      p.problems.length = 0;

      await waitUntil(() => host.calledWith('open_in_browser').length === 3, 'open_in_browser');
      assert.deepEqual(host.calledWith('open_in_browser').map((a) => a.url), [
        'https://huggingface.co/stabilityai/stable-audio-3-small-music',
        'https://huggingface.co/settings/tokens/new?tokenType=read',
        'https://huggingface.co/stabilityai/stable-audio-3-medium',
      ]);
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });
});
