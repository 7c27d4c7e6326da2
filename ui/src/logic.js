// Pure decisions of the panel page: no DOM, no bridge, no timers, so Node can
// import and test them directly. Texts are returned as keys of the text tables
// ({ key, values }) or as raw text from the host ({ text }); the page turns
// them into strings.

export const HUB_TOKEN_PREFIX = 'hf_';
export const MODEL_IDS = ['small-music', 'medium'];

function present(value) {
  return value !== undefined && value !== null && value !== '';
}

// A result may carry a field under its camelCase or its snake_case name; the
// first name holding a value that is not missing, null or '' wins.
export function pick(obj, ...names) {
  if (!obj || typeof obj !== 'object') return undefined;
  for (const name of names) {
    if (present(obj[name])) return obj[name];
  }
  return undefined;
}

function text(value) {
  return typeof value === 'string' ? value : present(value) ? String(value) : '';
}

function has(haystack, words) {
  return words.some((w) => haystack.includes(w));
}

// Host results: camelCase first.
export const hostModelId = (r) => pick(r, 'modelId', 'model_id');
export const hostStatusMessage = (r) => pick(r, 'statusMessage', 'status_message');
export const hostLastError = (r) => pick(r, 'lastError', 'last_error');
export const hostWelcomeCompleted = (r) => pick(r, 'welcomeCompleted', 'welcome_completed') === true;
export const hostToken = (r) => pick(r, 'hfToken', 'hf_token');
export const recommendedModel = (hw) => pick(hw, 'recommendedModelId', 'recommended_model_id');
export const mediumEligible = (hw) => pick(hw, 'mediumEligible', 'medium_eligible') === true;

// Studio setup status: snake_case first.
export const setupLabel = (s) => text(pick(s, 'setup_label', 'setupLabel'));
export const setupPhase = (s) => text(pick(s, 'setup_phase', 'setupPhase'));
export const setupDetail = (s) => text(pick(s, 'setup_detail', 'setupDetail'));
export const setupModelId = (s) => pick(s, 'model_id', 'modelId');
export const setupModelLabel = (s) => pick(s, 'model_label', 'modelLabel');

function setupPercent(s) {
  const n = Number(pick(s, 'setup_percent', 'setupPercent'));
  return Number.isFinite(n) ? n : 0;
}

function isStatus(s) {
  return s !== undefined && s !== null;
}

export function tokenHasPrefix(token) {
  return typeof token === 'string' && token.trim().startsWith(HUB_TOKEN_PREFIX);
}

export function canContinue(busy, selectedModel, tokenField) {
  return !busy && present(selectedModel) && tokenHasPrefix(tokenField);
}

// A model's display name as a text key, or the id itself for unknown ids.
export function modelLabel(id) {
  if (!present(id)) return { text: '—' };
  if (id === 'small-music') return { key: 'smallMusic' };
  if (id === 'medium') return { key: 'medium' };
  return { text: String(id) };
}

export function modelEligible(id, hardware) {
  return id !== 'medium' || mediumEligible(hardware);
}

// The saved model becomes the selection unless it is medium on a machine
// that is not eligible for it.
export function savedModelSelection(saved, hardware, current) {
  const id = hostModelId(saved);
  return present(id) && modelEligible(id, hardware) ? id : current;
}

function loadFailedByLabel(s) {
  return isStatus(s) && setupLabel(s) === 'Model load failed';
}

function loadFailedByTorch(s) {
  if (!isStatus(s) || s.torch_ready !== false || s.torch_installing !== false) return false;
  return has(text(s.torch_detail).toLowerCase(), ['error', 'fail', 'errno']);
}

export function studioReady(s) {
  return (
    isStatus(s) && s.model_ready === true && s.torch_ready !== false && s.setup_active !== true
  );
}

export function hostLoadFailed(s) {
  return loadFailedByLabel(s) || loadFailedByTorch(s);
}

// What one answer of the studio means to the welcome flow's model wait.
// A failure's reason of undefined stands for the generic load-failed text.
export function welcomeSetupOutcome(s) {
  if (loadFailedByLabel(s)) {
    const reason = setupDetail(s) || text(s.message);
    return { failed: true, reason: reason || undefined };
  }
  if (loadFailedByTorch(s)) return { failed: true, reason: text(s.torch_detail) || undefined };
  if (isStatus(s) && s.model_ready === true && s.torch_ready !== false) return { ready: true };
  return {};
}

// Rejections of fetch_setup_status that mean "the studio is busy", not "it is gone".
export function isSlowSetupError(message) {
  const m = text(message).toLowerCase();
  return has(m, ['timeout', 'timed out', 'get /api/setup']);
}

export function isServerStoppedError(message, stoppedText) {
  const m = text(message);
  return m === stoppedText || m.includes('Server stopped');
}

// "Download" and its forms contain "load"; they must not count as a loading phase.
function withoutDownloadWords(lower) {
  return lower.replace(/download[a-z]*/g, ' ');
}

export function isDownloading(label) {
  const lower = text(label).toLowerCase();
  if (!lower.includes('download')) return false;
  const rest = withoutDownloadWords(lower);
  return !has(rest, ['load', 'finaliz', 'memory', 'warm', 'text encoder', 't5']);
}

const LOADING_WEIGHT_WORDS = [
  'load model', 'loading model', 'finaliz', 'memory', 'warm', 'deserial', 'moving weights',
  'reading weight', 'text encoder', 't5', 'tensors', 'vram', 'applying weights',
  'building model', 'building diffusion', 'building audio',
];

// The facts the start-up step list is drawn from.
export function loadFacts(s) {
  const label = setupLabel(s);
  const detail = setupDetail(s);
  const all = `${label} ${detail}`.toLowerCase();
  const f = {
    phase: setupPhase(s),
    detail,
    percent: setupPercent(s),
    torchReady: isStatus(s) && s.torch_ready !== false,
    torchInstalling: isStatus(s) && s.torch_installing === true,
    modelReady: isStatus(s) && s.model_ready === true,
    hasToken: isStatus(s) && s.has_token === true,
    failed: hostLoadFailed(s),
    downloading: isDownloading(label),
    buildingGraph: has(all, ['building diffusion', 'diffusion transformer', 'building audio autoencoder']),
    loadingT5: has(all, ['text encoder', 't5 gemma']),
    readingWeights: has(all, ['reading audio weight', 'moving weight', 'applying audio weight', 'tensors ·']),
  };
  f.loadingWeights =
    has(withoutDownloadWords(all), LOADING_WEIGHT_WORDS) ||
    (!f.modelReady && f.hasToken && f.torchReady && f.percent >= 82 && !f.downloading);
  return f;
}

const hintText = (value) => (value ? { text: value } : null);

// The start-up steps, or null when the list is hidden. Each step carries its
// title key, its state ('failed', 'done', 'current' or '') and its hint.
export function loadSteps(panel, s) {
  const running = panel?.running === true;
  const starting = panel?.starting === true;
  if ((!running && !starting) || studioReady(s)) return null;
  const f = loadFacts(s);
  const rows = [
    {
      id: 'server', title: 'stepServer', done: !starting && running, current: starting,
      hint: starting ? { key: 'unpackingRuntime' } : null,
    },
    {
      id: 'runtime', title: 'stepRuntime', done: f.torchReady && f.phase !== 'runtime',
      current: f.phase === 'runtime' || f.torchInstalling,
      hint: f.phase === 'runtime' ? hintText(f.detail) : null,
    },
  ];
  if (!f.hasToken) {
    rows.push({
      id: 'token', title: 'stepToken', current: f.phase === 'token' || f.torchReady,
      hint: { key: 'pasteTokenHint' },
    });
  }
  rows.push(
    {
      id: 'download', title: 'stepDownload',
      done: f.modelReady || f.loadingWeights || (!f.downloading && f.percent >= 82),
      current: !f.modelReady && f.hasToken && f.torchReady && f.phase !== 'token' && f.downloading,
      failed: f.failed && f.downloading,
      hint: f.downloading || f.failed ? hintText(f.detail) : null,
    },
    {
      id: 'graph', title: 'stepGraph', done: f.modelReady || f.loadingT5 || f.readingWeights,
      current: !f.modelReady && f.buildingGraph, failed: f.failed && f.buildingGraph,
      hint: f.buildingGraph || f.failed ? hintText(f.detail) : { key: 'graphHint' },
    },
    {
      id: 't5', title: 'stepT5', done: f.modelReady || f.readingWeights,
      current: !f.modelReady && f.loadingT5, failed: f.failed && f.loadingT5,
      hint: f.loadingT5 || f.failed ? hintText(f.detail) : { key: 't5Hint' },
    },
    {
      id: 'load', title: 'stepLoad', done: f.modelReady,
      current: !f.modelReady && f.readingWeights,
      failed: f.failed && f.loadingWeights && !f.buildingGraph && !f.loadingT5,
      hint: f.readingWeights || f.failed ? hintText(f.detail) : { key: 'loadHint' },
    },
    { id: 'ready', title: 'stepReady', hint: { key: 'readyHint' } },
  );
  return rows.map((r) => ({
    id: r.id,
    title: r.title,
    state: r.failed ? 'failed' : r.done ? 'done' : r.current ? 'current' : '',
    hint: r.hint,
  }));
}

export const STEP_MARKS = { failed: '!', done: '✓', current: '', '': '○' };

// How the server card reads for a panel state and an optional setup status.
export function serverView(panel, s) {
  const running = panel?.running === true;
  const starting = panel?.starting === true;
  const ready = studioReady(s);
  const failed = running && hostLoadFailed(s);
  const loading = running && !ready && !failed;
  let state;
  if (!running && !starting) state = { key: 'serverOff' };
  else if (failed) state = setupLabel(s) ? { text: setupLabel(s) } : { key: 'loadFailed' };
  else if (ready) state = { key: 'serverOnReady' };
  else {
    const label = setupLabel(s) || text(hostStatusMessage(panel));
    if (starting && !isStatus(s)) state = { key: 'serverStarting' };
    else if (label) state = { key: 'loadingPrefix', values: { label } };
    else state = { key: 'loadingStudio' };
  }
  return {
    switchOn: running || starting,
    cardLoading: loading,
    stateClass: ready ? 'on' : loading ? 'loading' : '',
    state,
    urlsWaiting: loading || (running && !ready),
  };
}

// A progress payload as the progress box shows it; label null means "working".
export function progressView(p) {
  const raw = Number(pick(p, 'setup_percent', 'percent') ?? 0);
  const percent = Number.isFinite(raw) ? Math.round(raw) : 0;
  const speed = text(pick(p, 'setup_speed', 'speed'));
  return {
    percent,
    label: text(pick(p, 'setup_label', 'label')) || null,
    percentText: speed ? `${speed} · ${percent}%` : `${percent}%`,
    width: Math.min(100, Math.max(0, percent)),
    pulse: pick(p, 'setup_indeterminate', 'indeterminate') === true,
    detail: text(pick(p, 'setup_detail', 'detail')),
  };
}

// Progress of the welcome flow's two host waits, round i of each.
export function serverWaitProgress(i, starting, status) {
  return {
    labelKey: starting ? 'startingServer' : 'waitingLocalApi',
    percent: Math.min(45, 2 + Math.floor(i / 5)),
    detail: `${status} (${Math.floor(i * 0.5)}s)`,
    pulse: starting,
  };
}

export function configWaitProgress(i, configuring, status) {
  return {
    labelKey: configuring ? 'configuringModel' : 'startingDownload',
    percent: Math.min(55, 48 + Math.floor(i / 40)),
    detail: `${status} (${Math.floor(i * 0.5)}s)`,
    pulse: configuring,
  };
}

// Continue with the saved model and token needs no new setup.
export function setupUnchanged(saved, selectedModel, tokenField) {
  const savedToken = hostToken(saved);
  return (
    present(selectedModel) &&
    selectedModel === hostModelId(saved) &&
    typeof savedToken === 'string' &&
    savedToken.startsWith(HUB_TOKEN_PREFIX) &&
    savedToken.trim() === text(tokenField).trim()
  );
}

export function serverBusy(panel) {
  return ['running', 'healthy', 'starting', 'configuring'].some((k) => panel?.[k] === true);
}

// Model cards, in order, with their badge and state.
export function cardViews(hardware, selectedModel) {
  const recommended = recommendedModel(hardware) || 'small-music';
  return [
    { id: 'small-music', title: 'smallMusic', body: 'smallMusicBody' },
    { id: 'medium', title: 'medium', body: 'mediumBody' },
  ].map((c) => {
    const eligible = modelEligible(c.id, hardware);
    const badge = c.id === recommended ? 'recommended' : eligible ? 'available' : 'notRecommended';
    return { ...c, eligible, selected: c.id === selectedModel, badge, warn: badge === 'notRecommended' };
  });
}

export function isLocalAddress(entry) {
  const url = text(entry?.url);
  return (
    url.includes('127.0.0.1') ||
    url.includes('localhost') ||
    text(entry?.label).toLowerCase() === 'this pc'
  );
}

// Only web addresses become real links; anything else is shown as text.
export function isWebUrl(url) {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

export function modelPageFor(pages, selectedModel, recommended) {
  const id = selectedModel || recommended || 'small-music';
  return pages[id] ?? pages['small-music'];
}
