// The panel page in headless Chromium against the real host core
// (orvik-vask-harness) and the demo studio, as a user would use it: the whole
// first run, a restart with the saved setup, the language switch, and a model
// load the studio reports as failed. Every run ends through POST /exit and
// must leave no process behind and port 8787 free. Screenshots of each view in
// both languages land in the build folder.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  hasClass,
  launchBrowser,
  openHarnessPanel,
  overflow,
  screenshot,
  seen,
  text,
  viewport,
  waitText,
  waitVisible,
} from './browser.mjs';
import { processesOf, portOpen, startHarness, waitFor } from './harness.mjs';

// A first run on a loaded machine: unpack, launch, and the studio's walk.
const LONG = { timeout: 90000 };
const START_BANNER = '---- Orvik Vask host panel start ----\n';
const TOKEN = 'hf_uiHarnessToken123';
const HOST_JSON_DONE = (model) => `{\n  "welcomeCompleted": true,\n  "modelId": "${model}"\n}`;
const MODEL_NAMES = { 'small-music': 'Small Music', medium: 'Medium' };
// Labels the demo studio reports while it downloads and loads the model.
const STUDIO_LOAD_LABELS = ['Downloading audio model', 'Building model graph', 'Loading text encoder', 'Loading model'];

let browser;
const folders = [];

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const run of folders) await run.remove();
});

async function logTail(run, lines = 40) {
  const log = await run.log();
  return log.split('\n').slice(-lines).join('\n');
}

// One harness run with the panel open in it. The run is ended whatever the
// body did; a failure carries the end of the host log.
async function session(opts, body) {
  const run = await startHarness(opts);
  folders.push(run);
  let p;
  let failure;
  try {
    p = await openHarnessPanel(browser, run, opts);
    await body(p, run);
  } catch (err) {
    failure = err;
  }
  await p?.close().catch(() => {});
  try {
    await run.stop();
  } catch (err) {
    if (failure) failure.message += `\n(and when ending the run: ${err.message})`;
    else failure = err;
  }
  if (failure) {
    failure.message += `\n--- end of the host log ---\n${await logTail(run)}`;
    throw failure;
  }
  return run;
}

// The host log of the latest start in a user data folder that saw several.
async function logOfThisRun(run) {
  const log = await run.log();
  return log.slice(log.lastIndexOf(START_BANNER));
}

// A picture of the view, which must fit the window it asked for.
async function picture(page, name) {
  await screenshot(page, name);
  assert.equal(await overflow(page), 0, `${name} fits ${viewport(page).join('×')}`);
}

async function settings(run) {
  return JSON.parse(await run.file('settings.json'));
}

// Types a token with the leading spaces a paste may bring, and starts the run.
async function continueWithToken(page) {
  await page.waitForFunction(() => document.querySelector('.card.selected'), null, LONG);
  await page.fill('#hf-token', `   ${TOKEN}`);
  await page.click('#btn-continue');
}

async function waitForStudioLoad(page) {
  await page.waitForFunction(
    (labels) => labels.includes(document.getElementById('welcome-label').textContent),
    STUDIO_LOAD_LABELS,
    LONG,
  );
}

describe('first run, then a restart with the saved setup', () => {
  let firstRun;
  let model;

  test('the whole first run ends in the host view with the studio ready', async () => {
    firstRun = await session({}, async ({ page, problems }, run) => {
      // The welcome view with the machine's recommendation selected.
      await page.waitForFunction(() => !document.getElementById('hw-box').classList.contains('checking'), null, LONG);
      assert.notEqual(await text(page, '#hw-detail .hw-summary'), '');
      assert.equal(await page.locator('.card').count(), 2);
      assert.equal(await page.locator('.card.selected').count(), 1);
      model = await page.locator('.card.selected').getAttribute('data-model');
      assert.equal(await text(page, '.card.selected .badge'), 'Recommended');
      assert.deepEqual(viewport(page), [520, 720]);
      assert.equal(await page.locator('#view-host').isVisible(), false);

      const cont = page.locator('#btn-continue');
      assert.equal(await cont.innerText(), 'Download & continue');
      for (const typed of ['', 'hf', 'HF_abc', 'xhf_abc']) {
        await page.fill('#hf-token', typed);
        assert.equal(await cont.isDisabled(), true, `continue with ${JSON.stringify(typed)}`);
      }
      await page.fill('#hf-token', `   ${TOKEN}`);
      assert.equal(await cont.isDisabled(), false);
      await picture(page, 'welcome-en');
      await page.click('#btn-token-help');
      await picture(page, 'token-help-en');
      await page.click('#btn-close-help');

      await cont.click();
      await page.waitForFunction(() => document.body.classList.contains('setup-busy'), null, LONG);
      assert.deepEqual(viewport(page), [520, 360]);
      assert.equal(await page.locator('#welcome-form').isVisible(), false);
      assert.equal(await page.locator('.sub').first().isVisible(), false);
      await waitForStudioLoad(page);
      await picture(page, 'setup-busy-en');

      await waitVisible(page, 'view-host', LONG);
      await waitText(page, '#server-state', 'On — studio is ready', LONG);
      assert.deepEqual(viewport(page), [520, 700]);
      assert.equal(await page.locator('#view-welcome').isVisible(), false);
      assert.equal(await hasClass(page, '#server-state', 'on'), true);
      assert.equal(await page.locator('#server-toggle').isChecked(), true);
      assert.equal(await page.locator('#load-steps').isVisible(), false);
      assert.equal(await page.locator('#host-error').isVisible(), false);
      await waitText(page, '#host-model-line', `Model: ${MODEL_NAMES[model]} · http://127.0.0.1:8787`);
      assert.equal(await text(page, '#host-version'), 'Version 0.0.84-test');
      await page.waitForFunction(() => document.getElementById('host-progress').classList.contains('hidden'), null, LONG);
      // This PC first; the machine's own network addresses vary.
      assert.equal(await text(page, '#url-list .link .link-label'), 'This PC');
      assert.equal(await text(page, '#url-list .link a'), 'http://127.0.0.1:8787/');
      assert.equal(await text(page, '#url-list .link button'), 'Open');
      assert.equal(await hasClass(page, '#url-list', 'waiting'), false);
      await picture(page, 'host-en');

      // Progress went through the server wait, the configuration and the model wait.
      const labels = await seen(page, 'welcome-label');
      const at = (label) => labels.indexOf(label);
      const studio = labels.findIndex((l) => STUDIO_LOAD_LABELS.includes(l));
      for (const label of ['Starting local server…', 'Waiting for local API…', 'Configuring model…']) {
        assert.ok(at(label) >= 0, `progress showed ${label}: ${labels.join(' | ')}`);
      }
      assert.ok(at('Starting local server…') < at('Waiting for local API…'), labels.join(' | '));
      assert.ok(at('Waiting for local API…') < at('Configuring model…'), labels.join(' | '));
      assert.ok(at('Configuring model…') < studio, labels.join(' | '));

      assert.equal(await run.file('host.json'), HOST_JSON_DONE(model));
      const saved = await settings(run);
      assert.deepEqual([saved.model_id, saved.hf_token, saved.model_choice_source], [model, TOKEN, 'user']);
      assert.doesNotMatch(await run.log(), new RegExp(TOKEN));
      assert.deepEqual(problems, []);
    });
  });

  test('a restart opens the host view and starts the server; the switch stops and starts it', async () => {
    assert.ok(firstRun, 'needs the folder of the first run');
    await session({ userData: firstRun.userData }, async ({ page, sizes, problems }, run) => {
      await waitVisible(page, 'view-host', LONG);
      // The studio loads the saved model again, with its steps on show.
      const loading = () =>
        document.querySelector('#load-steps li.current') &&
        document.getElementById('server-state').textContent.startsWith('Loading — ');
      await page.waitForFunction(loading, null, LONG);
      await picture(page, 'host-loading-en');
      await waitText(page, '#server-state', 'On — studio is ready', LONG);
      assert.deepEqual(sizes[0], [520, 700], 'the welcome view was never sized');
      assert.equal(await page.locator('#view-welcome').isVisible(), false);
      const started = await seen(page, 'server-state');
      assert.equal(started[0], 'Off');
      assert.ok(started.includes('Starting…'), started.join(' | '));
      assert.ok(started.some((s) => s.startsWith('Loading — ')), started.join(' | '));
      assert.equal((await logOfThisRun(run)).split('---- start_server ----\n').length - 1, 1);

      await page.click('label.switch');
      await waitText(page, '#server-state', 'Off', LONG);
      assert.equal(await page.locator('#server-toggle').isChecked(), false);
      await page.waitForFunction(() => !document.getElementById('server-toggle').disabled, null, LONG);
      const panel = await run.invoke('get_panel_state');
      assert.deepEqual([panel.running, panel.healthy, panel.lastError], [false, false, null]);
      assert.deepEqual(await processesOf(run.userData, [run.proc.pid]), [], 'the studio is gone');
      assert.equal(await portOpen(), false);
      assert.equal(await page.locator('#load-steps').isVisible(), false);

      const before = (await seen(page, 'server-state')).length;
      await page.click('label.switch');
      await waitText(page, '#server-state', 'On — studio is ready', LONG);
      assert.equal(await page.locator('#server-toggle').isChecked(), true);
      assert.ok((await seen(page, 'server-state')).slice(before).includes('Starting…'));
      assert.equal((await logOfThisRun(run)).split('---- start_server ----\n').length - 1, 2);
      assert.equal(await run.file('host.json'), HOST_JSON_DONE(model));
      assert.deepEqual(problems, []);
    });
  });
});

describe('language', () => {
  test('Japanese through a whole first run, then back to English', async () => {
    await session({}, async ({ page, problems }, run) => {
      await page.waitForFunction(() => document.querySelector('.card.selected'), null, LONG);
      const model = await page.locator('.card.selected').getAttribute('data-model');
      await page.click('#btn-lang-welcome');
      await page.waitForFunction(() => document.documentElement.classList.contains('lang-ja'), null, LONG);
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja');
      assert.equal(await text(page, '#btn-lang-welcome'), 'JA');
      assert.equal(await page.getAttribute('#btn-lang-welcome', 'aria-label'), 'JA — 言語');
      assert.equal(await text(page, '#btn-continue'), 'ダウンロードして続ける');
      assert.match(await text(page, '#view-welcome .sub'), /Stable Audio 3 サーバー/);
      assert.equal(await text(page, '.card.selected .badge'), 'おすすめ');
      assert.equal(await page.evaluate(() => localStorage.getItem('orvik-locale')), 'ja');
      // The studio is off: the host's save_locale alone wrote the file.
      await waitFor(async () => (await settings(run).catch(() => ({}))).locale === 'ja', 'save_locale');
      assert.deepEqual(await settings(run), { locale: 'ja' });
      await picture(page, 'welcome-ja');

      await continueWithToken(page);
      await waitForStudioLoad(page);
      await picture(page, 'setup-busy-ja');
      await waitText(page, '#server-state', 'オン — スタジオ準備完了', LONG);
      const labels = await seen(page, 'welcome-label');
      assert.ok(labels.includes('ローカルサーバーを起動中…'), labels.join(' | '));
      assert.ok(labels.includes('モデルを設定中…'), labels.join(' | '));
      assert.equal(await text(page, '#host-model-line'), `モデル: ${MODEL_NAMES[model]} · http://127.0.0.1:8787`);
      assert.equal(await text(page, '#host-version'), 'バージョン 0.0.84-test');
      assert.equal(await text(page, '#btn-back-setup'), '← モデルとトークンを変更');
      assert.equal(await text(page, '#url-list .link button'), '開く');
      await page.waitForFunction(() => document.getElementById('host-progress').classList.contains('hidden'), null, LONG);
      await picture(page, 'host-ja');
      assert.equal((await settings(run)).locale, 'ja', 'the first run kept the language');

      await page.click('#btn-lang-host');
      await page.waitForFunction(() => !document.documentElement.classList.contains('lang-ja'), null, LONG);
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.equal(await text(page, '#btn-lang-host'), 'EN');
      await waitText(page, '#server-state', 'On — studio is ready');
      await waitText(page, '#host-model-line', `Model: ${MODEL_NAMES[model]} · http://127.0.0.1:8787`);
      assert.equal(await text(page, '#host-version'), 'Version 0.0.84-test');
      assert.equal(await text(page, '#url-list .link button'), 'Open');
      assert.equal(await page.evaluate(() => localStorage.getItem('orvik-locale')), 'en');
      await waitFor(async () => (await settings(run)).locale === 'en', 'save_locale en');
      // The running studio got the page's settings update too.
      await waitFor(async () => (await run.log()).includes('settings: locale=en\n'), 'the studio update');
      assert.deepEqual(problems, []);
    });
  });
});

describe('load failure', () => {
  test('a load failure reported by the studio ends in the host view with its reason', async () => {
    // A reason that mentions a timeout still ends the model wait at once.
    const reason = 'Read timed out: CUDA out of memory while moving weights to the GPU (demo)';
    await session({ env: { ORVIK_VASK_DEMO_LOAD_FAILURE: reason } }, async ({ page, problems }, run) => {
      await continueWithToken(page);
      await waitVisible(page, 'view-host', LONG);
      await waitText(page, '#host-error', reason, LONG);
      assert.equal(await hasClass(page, 'body', 'setup-busy'), false);
      assert.deepEqual(viewport(page), [520, 700]);
      await waitText(page, '#server-state', 'Model load failed', LONG);
      assert.equal(await hasClass(page, '#server-state', 'on'), false);
      await page.waitForFunction(() => document.querySelector('#load-steps li.failed'), null, LONG);
      assert.equal(await text(page, '#load-steps li.failed .title'), 'Load audio weights onto GPU');
      assert.equal(await text(page, '#load-steps li.failed .hint'), reason);
      await waitVisible(page, 'host-progress');
      assert.equal(await hasClass(page, '#host-progress', 'failed'), true);
      await picture(page, 'host-load-failed-en');

      // The choice is kept so a retry needs no new token; the welcome is not done.
      const host = JSON.parse(await run.file('host.json'));
      assert.equal(host.welcomeCompleted, false);
      assert.equal((await settings(run)).hf_token, TOKEN);
      assert.deepEqual(problems, []);
    });
  });
});
