// Table tests of the panel page's pure decisions.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as L from '../../ui/src/logic.js';

// Each row: a case name, then the arguments of the check.
const cases = (rows, check) => {
  for (const [name, ...args] of rows) check(...args, name);
};

test('pick takes the first name holding a value', () => {
  cases(
    [
      ['camel wins', { modelId: 'a', model_id: 'b' }, ['modelId', 'model_id'], 'a'],
      ['empty camel falls through', { modelId: '', model_id: 'b' }, ['modelId', 'model_id'], 'b'],
      ['null camel falls through', { modelId: null, model_id: 'b' }, ['modelId', 'model_id'], 'b'],
      ['snake first for studio', { setup_label: 'x', setupLabel: 'y' }, ['setup_label', 'setupLabel'], 'x'],
      ['false is a value', { welcomeCompleted: false, welcome_completed: true }, ['welcomeCompleted', 'welcome_completed'], false],
      ['zero is a value', { setup_percent: 0, setupPercent: 5 }, ['setup_percent', 'setupPercent'], 0],
      ['nothing', {}, ['a', 'b'], undefined],
      ['not an object', null, ['a'], undefined],
    ],
    (obj, names, want, name) => assert.equal(L.pick(obj, ...names), want, name),
  );
});

test('studio ready and load failed', () => {
  cases(
    [
      ['no status', null, false, false],
      ['model ready', { model_ready: true }, true, false],
      ['torch not ready', { model_ready: true, torch_ready: false }, false, false],
      ['setup still active', { model_ready: true, setup_active: true }, false, false],
      ['model not ready', { model_ready: false, torch_ready: true }, false, false],
      ['failed by label', { setup_label: 'Model load failed' }, false, true],
      ['failed by camel label', { setupLabel: 'Model load failed' }, false, true],
      ['label must match exactly', { setup_label: 'model load failed' }, false, false],
      ['torch error', { torch_ready: false, torch_installing: false, torch_detail: 'ERRNO 28: no space' }, false, true],
      ['torch fail word', { torch_ready: false, torch_installing: false, torch_detail: 'pip Failed' }, false, true],
      ['torch installing missing', { torch_ready: false, torch_detail: 'pip failed' }, false, false],
      ['torch still installing', { torch_ready: false, torch_installing: true, torch_detail: 'error' }, false, false],
      ['torch detail harmless', { torch_ready: false, torch_installing: false, torch_detail: 'queued' }, false, false],
    ],
    (status, ready, failed, name) => {
      assert.equal(L.studioReady(status), ready, `${name}: ready`);
      assert.equal(L.hostLoadFailed(status), failed, `${name}: failed`);
    },
  );
});

test('download words do not count as loading phases', () => {
  cases(
    [
      ['Downloading model', 'Downloading model', '', true, false],
      ['Loading model', 'Loading model', '', false, true],
      ['plain download', 'Download', '', true, false],
      ['download of the text encoder', 'Downloading text encoder', '', false, true],
      ['downloaded, finalizing', 'Downloaded, finalizing', '', false, true],
      ['T5 download', 'downloading T5 weights', '', false, true],
      ['download model wording', 'Download model', '', true, false],
      ['download with a loading detail', 'Downloading model', 'moving weights to memory', true, true],
      ['neither', 'Preparing', '', false, false],
    ],
    (label, detail, downloading, loadingWeights, name) => {
      const f = L.loadFacts({ setup_label: label, setup_detail: detail });
      assert.equal(f.downloading, downloading, `${name}: downloading`);
      assert.equal(f.loadingWeights, loadingWeights, `${name}: loading weights`);
    },
  );
});

test('loading weights from the percentage alone', () => {
  const base = { has_token: true, torch_ready: true, setup_label: 'Preparing' };
  assert.equal(L.loadFacts({ ...base, setup_percent: 82 }).loadingWeights, true);
  assert.equal(L.loadFacts({ ...base, setup_percent: 81 }).loadingWeights, false);
  assert.equal(L.loadFacts({ ...base, setup_percent: '90' }).loadingWeights, true);
  assert.equal(L.loadFacts({ ...base, setup_percent: 90, has_token: false }).loadingWeights, false);
  assert.equal(L.loadFacts({ ...base, setup_percent: 90, setup_label: 'Downloading' }).loadingWeights, false);
  assert.equal(L.loadFacts({ ...base, setup_percent: 90, model_ready: true }).loadingWeights, false);
});

const running = { running: true, starting: false };
const studio = { has_token: true, torch_ready: true, model_ready: false, setup_active: true };

function stepStates(panel, status) {
  const steps = L.loadSteps(panel, status);
  return steps && Object.fromEntries(steps.map((s) => [s.id, s.state]));
}

test('start-up steps', () => {
  const none = { server: 'done', runtime: 'done', download: '', graph: '', t5: '', load: '', ready: '' };
  cases(
    [
      ['off', { running: false, starting: false }, null, null],
      ['ready studio hides the list', running, { model_ready: true }, null],
      [
        'starting, no status yet', { running: true, starting: true }, null,
        { ...none, server: 'current', runtime: '', token: '' },
      ],
      [
        'installing the runtime', running,
        { torch_ready: false, torch_installing: true, setup_phase: 'runtime', setup_detail: 'pip install torch' },
        { ...none, runtime: 'current', token: '' },
      ],
      [
        'waiting for a token', running,
        { torch_ready: true, has_token: false, setup_phase: 'token' },
        { ...none, token: 'current' },
      ],
      [
        'downloading', running,
        { ...studio, setup_label: 'Downloading model', setup_percent: 38 },
        { ...none, download: 'current' },
      ],
      [
        'building the graph', running,
        { ...studio, setup_label: 'Loading model', setup_detail: 'Building diffusion transformer', setup_percent: 86 },
        { ...none, download: 'done', graph: 'current' },
      ],
      [
        'loading T5', running,
        { ...studio, setup_label: 'Loading model', setup_detail: 'Loading text encoder (T5 Gemma)' },
        { ...none, download: 'done', graph: 'done', t5: 'current' },
      ],
      [
        'reading weights', running,
        { ...studio, setup_label: 'Loading model', setup_detail: 'Reading audio weights · tensors · 5/9' },
        { ...none, download: 'done', graph: 'done', t5: 'done', load: 'current' },
      ],
      [
        'failed while loading weights', running,
        { ...studio, setup_label: 'Model load failed', setup_detail: 'reading weight: CUDA out of memory' },
        { ...none, download: 'done', load: 'failed' },
      ],
      [
        'failed while building the graph', running,
        { ...studio, setup_label: 'Model load failed', setup_detail: 'building diffusion: out of memory' },
        { ...none, download: 'done', graph: 'failed' },
      ],
      [
        'torch failure during a download', running,
        { has_token: true, torch_ready: false, torch_installing: false, torch_detail: 'OSError errno 28', setup_label: 'Downloading model' },
        { ...none, runtime: '', download: 'failed' },
      ],
    ],
    (panel, status, want, name) => assert.deepEqual(stepStates(panel, status), want, name),
  );
});

test('start-up step hints', () => {
  const hints = (status, panel = running) =>
    Object.fromEntries(L.loadSteps(panel, status).map((s) => [s.id, s.hint]));
  const downloading = hints({ ...studio, setup_label: 'Downloading model', setup_detail: '1.2 / 3.2 GB' });
  assert.deepEqual(downloading, {
    server: null,
    runtime: null,
    download: { text: '1.2 / 3.2 GB' },
    graph: { key: 'graphHint' },
    t5: { key: 't5Hint' },
    load: { key: 'loadHint' },
    ready: { key: 'readyHint' },
  });
  assert.deepEqual(hints(null, { running: true, starting: true }).server, { key: 'unpackingRuntime' });
  assert.deepEqual(hints({ torch_ready: true, setup_phase: 'token' }).token, { key: 'pasteTokenHint' });
  const failed = hints({ ...studio, setup_label: 'Model load failed', setup_detail: 'boom' });
  assert.deepEqual([failed.download, failed.graph, failed.t5, failed.load], Array(4).fill({ text: 'boom' }));
  assert.deepEqual(L.STEP_MARKS, { failed: '!', done: '✓', current: '', '': '○' });
});

test('server card', () => {
  cases(
    [
      ['off', { running: false }, null, { key: 'serverOff' }, false, '', false],
      ['starting without status', { running: true, starting: true }, null, { key: 'serverStarting' }, true, 'loading', true],
      ['ready', running, { model_ready: true }, { key: 'serverOnReady' }, false, 'on', false],
      [
        'loading with studio label', running, { setup_label: 'Downloading model' },
        { key: 'loadingPrefix', values: { label: 'Downloading model' } }, true, 'loading', true,
      ],
      [
        'loading with host message', { ...running, statusMessage: 'Server process started.' }, null,
        { key: 'loadingPrefix', values: { label: 'Server process started.' } }, true, 'loading', true,
      ],
      ['loading, nothing known', running, null, { key: 'loadingStudio' }, true, 'loading', true],
      ['failed with label', running, { setup_label: 'Model load failed' }, { text: 'Model load failed' }, false, '', true],
      [
        'failed without label', running,
        { torch_ready: false, torch_installing: false, torch_detail: 'install failed' },
        { key: 'loadFailed' }, false, '', true,
      ],
    ],
    (panel, status, text, cardLoading, stateClass, waiting, name) => {
      const v = L.serverView(panel, status);
      assert.deepEqual(v.state, text, `${name}: text`);
      assert.equal(v.cardLoading, cardLoading, `${name}: card`);
      assert.equal(v.stateClass, stateClass, `${name}: class`);
      assert.equal(v.urlsWaiting, waiting, `${name}: addresses`);
      assert.equal(v.switchOn, panel.running === true || panel.starting === true, `${name}: switch`);
    },
  );
});

test('model wait outcome', () => {
  cases(
    [
      ['label failure with detail', { setup_label: 'Model load failed', setup_detail: 'disk full', message: 'm' }, { failed: true, reason: 'disk full' }],
      ['label failure with message', { setup_label: 'Model load failed', message: 'm' }, { failed: true, reason: 'm' }],
      ['label failure, no reason', { setup_label: 'Model load failed' }, { failed: true, reason: undefined }],
      ['reason mentions a timeout', { setup_label: 'Model load failed', setup_detail: 'Read timed out' }, { failed: true, reason: 'Read timed out' }],
      ['torch failure', { torch_ready: false, torch_installing: false, torch_detail: 'errno 5' }, { failed: true, reason: 'errno 5' }],
      ['ready while setup is still active', { model_ready: true, setup_active: true }, { ready: true }],
      ['model ready, torch not', { model_ready: true, torch_ready: false }, {}],
      ['downloading', { setup_label: 'Downloading model' }, {}],
      ['no answer body', null, {}],
    ],
    (status, want, name) => assert.deepEqual(L.welcomeSetupOutcome(status), want, name),
  );
});

test('error texts of the model wait', () => {
  for (const [msg, slow] of [
    ['GET /api/setup: Connection refused', true],
    ['get /API/SETUP: reset', true],
    ['read setup body: Timeout', true],
    ['Read TIMED OUT', true],
    ['parse setup json: unexpected end', false],
    ['', false],
  ]) {
    assert.equal(L.isSlowSetupError(msg), slow, msg);
  }
  const stopped = 'Server stopped during setup. Check the host log and try again.';
  assert.equal(L.isServerStoppedError(stopped, stopped), true);
  assert.equal(L.isServerStoppedError('bridge: Server stopped', stopped), true);
  assert.equal(L.isServerStoppedError('server stopped', stopped), false);
});

test('progress payloads', () => {
  cases(
    [
      ['speed and rounding', { setup_percent: 37.6, setup_speed: '4 MB/s' }, { percent: 38, percentText: '4 MB/s · 38%', width: 38 }],
      ['over 100', { percent: 140 }, { percent: 140, percentText: '140%', width: 100 }],
      ['negative', { setup_percent: -5 }, { percent: -5, percentText: '-5%', width: 0 }],
      ['nothing', {}, { percent: 0, percentText: '0%', width: 0, label: null, detail: '', pulse: false }],
      ['not a number', { setup_percent: 'lots' }, { percent: 0 }],
      ['fallback names', { setup_label: '', label: 'L', detail: 'D', indeterminate: true, speed: 's' }, { label: 'L', detail: 'D', pulse: true, percentText: 's · 0%' }],
    ],
    (payload, want, name) => {
      const v = L.progressView(payload);
      for (const [k, value] of Object.entries(want)) assert.equal(v[k], value, `${name}: ${k}`);
    },
  );
});

test('welcome wait progress', () => {
  assert.deepEqual(L.serverWaitProgress(0, true, 'Unpacking'), {
    labelKey: 'startingServer', percent: 2, detail: 'Unpacking (0s)', pulse: true,
  });
  assert.deepEqual(L.serverWaitProgress(7, false, 's'), {
    labelKey: 'waitingLocalApi', percent: 3, detail: 's (3s)', pulse: false,
  });
  assert.equal(L.serverWaitProgress(479, false, 's').percent, 45);
  assert.deepEqual(L.configWaitProgress(80, true, 's'), {
    labelKey: 'configuringModel', percent: 50, detail: 's (40s)', pulse: true,
  });
  assert.equal(L.configWaitProgress(1199, false, 's').labelKey, 'startingDownload');
  assert.equal(L.configWaitProgress(1199, false, 's').percent, 55);
});

test('token, continue and unchanged setup', () => {
  for (const [token, ok] of [
    ['hf_abc', true],
    ['   hf_abc', true],
    ['\thf_', true],
    ['HF_abc', false],
    ['hf', false],
    ['x hf_abc', false],
    ['', false],
  ]) {
    assert.equal(L.tokenHasPrefix(token), ok, JSON.stringify(token));
  }
  assert.equal(L.canContinue(false, 'small-music', ' hf_x'), true);
  assert.equal(L.canContinue(true, 'small-music', 'hf_x'), false);
  assert.equal(L.canContinue(false, null, 'hf_x'), false);

  const saved = { modelId: 'medium', hfToken: 'hf_saved' };
  assert.equal(L.setupUnchanged(saved, 'medium', '  hf_saved '), true);
  assert.equal(L.setupUnchanged(saved, 'small-music', 'hf_saved'), false);
  assert.equal(L.setupUnchanged(saved, 'medium', 'hf_other'), false);
  assert.equal(L.setupUnchanged({ modelId: 'medium', hfToken: 'xx_saved' }, 'medium', 'xx_saved'), false);
  assert.equal(L.setupUnchanged(null, 'medium', 'hf_saved'), false);
});

test('model cards, selection and pages', () => {
  const cpu = { mediumEligible: false, recommendedModelId: 'small-music' };
  const gpu = { mediumEligible: true, recommendedModelId: 'medium' };
  const brief = (cards) => cards.map((c) => [c.id, c.badge, c.eligible, c.selected, c.warn]);
  assert.deepEqual(brief(L.cardViews(cpu, 'medium')), [
    ['small-music', 'recommended', true, false, false],
    ['medium', 'notRecommended', false, true, true],
  ]);
  assert.deepEqual(brief(L.cardViews(gpu, 'medium')), [
    ['small-music', 'available', true, false, false],
    ['medium', 'recommended', true, true, false],
  ]);
  assert.equal(L.cardViews({}, null)[0].badge, 'recommended');

  assert.equal(L.savedModelSelection({ modelId: 'medium' }, cpu, 'small-music'), 'small-music');
  assert.equal(L.savedModelSelection({ modelId: 'medium' }, gpu, 'small-music'), 'medium');
  assert.equal(L.savedModelSelection({ model_id: 'custom' }, cpu, 'small-music'), 'custom');
  assert.equal(L.savedModelSelection({ modelId: null }, cpu, 'small-music'), 'small-music');

  const pages = { 'small-music': 'S', medium: 'M' };
  assert.equal(L.modelPageFor(pages, 'medium', 'small-music'), 'M');
  assert.equal(L.modelPageFor(pages, null, 'medium'), 'M');
  assert.equal(L.modelPageFor(pages, null, undefined), 'S');
  assert.equal(L.modelPageFor(pages, 'custom', 'medium'), 'S');

  assert.deepEqual(L.modelLabel(null), { text: '—' });
  assert.deepEqual(L.modelLabel('small-music'), { key: 'smallMusic' });
  assert.deepEqual(L.modelLabel('medium'), { key: 'medium' });
  assert.deepEqual(L.modelLabel('custom'), { text: 'custom' });
});

test('addresses', () => {
  for (const [entry, local] of [
    [{ label: 'This PC', url: 'http://127.0.0.1:8787/' }, true],
    [{ label: 'this pc', url: 'http://192.0.2.4:8787/' }, true],
    [{ label: 'Other', url: 'http://localhost:8787/' }, true],
    [{ label: 'LAN', url: 'http://192.0.2.4:8787/' }, false],
    [{ label: 'Tailscale', url: 'http://100.64.0.1:8787/' }, false],
  ]) {
    assert.equal(L.isLocalAddress(entry), local, JSON.stringify(entry));
  }
  assert.equal(L.isWebUrl('http://192.0.2.4:8787/'), true);
  assert.equal(L.isWebUrl('javascript:alert(1)'), false);
  assert.equal(L.isWebUrl('not a url'), false);
});
