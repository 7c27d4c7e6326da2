// The welcome view: model cards, token field, the first-run flow with its
// three waits (server, configuration, model), reopening the view from the
// host view, and the token help dialog.

import { invoke, errorText, showingView } from './bridge.js';
import { t } from './i18n.js';
import {
  canContinue,
  cardViews,
  configWaitProgress,
  hostLastError,
  hostStatusMessage,
  hostToken,
  isServerStoppedError,
  isSlowSetupError,
  modelPageFor,
  recommendedModel,
  savedModelSelection,
  serverBusy,
  serverWaitProgress,
  setupDetail,
  setupUnchanged,
  welcomeSetupOutcome,
} from './logic.js';
import { setProgress, showHost } from './host-view.js';
import {
  $,
  MODEL_PAGES,
  TOKEN_PAGE,
  WINDOW,
  clearError,
  resizeWindow,
  setHidden,
  setSetupBusy,
  showError,
  sleep,
  state,
} from './state.js';

const SERVER_WAIT = { pauseMs: 500, rounds: 480, healthyRounds: 3 };
const CONFIG_WAIT = { pauseMs: 500, rounds: 1200 };
const MODEL_WAIT_PAUSE_MS = 600;
const SLOW_HINT_EVERY_MS = 4000;

export function setContinueLabel() {
  const btn = $('btn-continue');
  btn.dataset.i18n = state.continueIsSave ? 'saveContinue' : 'downloadContinue';
  btn.textContent = t(btn.dataset.i18n);
}

export function showHardware() {
  const hw = state.hardware;
  if (!hw) return;
  $('hw-box').classList.remove('checking');
  const summary = document.createElement('div');
  summary.className = 'hw-summary';
  summary.textContent = String(hw.summary ?? '');
  const advice = document.createElement('div');
  advice.className = 'hw-advice';
  advice.textContent = String(hw.advice ?? '');
  const detail = $('hw-detail');
  detail.removeAttribute('data-i18n');
  detail.replaceChildren(summary, advice);
}

export function syncContinue() {
  $('btn-continue').disabled = !canContinue(state.busy, state.selectedModel, $('hf-token').value);
}

export function renderCards() {
  // Without an answer of the hardware probe there is nothing to recommend.
  if (!state.hardware) return;
  const box = $('model-cards');
  box.replaceChildren();
  for (const card of cardViews(state.hardware, state.selectedModel)) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'card';
    btn.dataset.model = card.id;
    btn.classList.toggle('selected', card.selected);
    // Not the disabled attribute: an ineligible card can still be chosen.
    btn.classList.toggle('disabled', !card.eligible);
    btn.setAttribute('aria-pressed', String(card.selected));
    const title = document.createElement('h2');
    title.textContent = t(card.title);
    const body = document.createElement('p');
    body.textContent = t(card.body);
    const badge = document.createElement('span');
    badge.className = card.warn ? 'badge warn' : 'badge';
    badge.textContent = t(card.badge);
    btn.append(title, body, badge);
    btn.addEventListener('click', () => {
      state.selectedModel = card.id;
      renderCards();
      syncContinue();
    });
    box.append(btn);
  }
}

// Fills the selection and token field from a saved setup.
export function applySavedSetup(saved) {
  state.selectedModel = savedModelSelection(saved, state.hardware, state.selectedModel);
  const token = hostToken(saved);
  if (typeof token === 'string') $('hf-token').value = token;
}

function showWelcomeProgress(labelKey, percent, detail, pulse = false) {
  setProgress('welcome', {
    setup_label: t(labelKey),
    setup_percent: percent,
    setup_detail: detail,
    setup_indeterminate: pulse,
  });
}

async function waitForServer() {
  let healthyInRow = 0;
  for (let i = 0; i < SERVER_WAIT.rounds; i++) {
    const panel = await invoke('get_panel_state');
    const starting = panel?.starting === true;
    const status = hostStatusMessage(panel) || t(starting ? 'unpackingEngine' : 'waitingApi');
    if (i % 2 === 0) {
      const p = serverWaitProgress(i, starting, status);
      showWelcomeProgress(p.labelKey, p.percent, p.detail, p.pulse);
    }
    const error = hostLastError(panel);
    if (error && !starting) throw new Error(error);
    let healthy = false;
    if (panel?.running === true && !starting) {
      const answered = await invoke('fetch_setup_status').then(
        () => true,
        () => false,
      );
      healthy = answered && panel.healthy === true;
    }
    healthyInRow = healthy ? healthyInRow + 1 : 0;
    if (healthyInRow >= SERVER_WAIT.healthyRounds) return;
    await sleep(SERVER_WAIT.pauseMs);
  }
  throw new Error(t('serverNotReady'));
}

async function waitForConfiguration() {
  let seenConfiguring = false;
  for (let i = 0; i < CONFIG_WAIT.rounds; i++) {
    const panel = await invoke('get_panel_state');
    const configuring = panel?.configuring === true;
    if (configuring) seenConfiguring = true;
    const status = hostStatusMessage(panel) || t('waitingApiSending');
    if (i % 2 === 0) {
      const p = configWaitProgress(i, configuring, status);
      showWelcomeProgress(p.labelKey, p.percent, p.detail, p.pulse);
    }
    const error = hostLastError(panel);
    if (error && !configuring) throw new Error(error);
    if (seenConfiguring && !configuring) return;
    await sleep(CONFIG_WAIT.pauseMs);
  }
}

function asPayload(status) {
  return status && typeof status === 'object' ? status : {};
}

// Follows the studio's download and load until it is ready or has failed.
export async function pollWelcomeUntilReady() {
  setHidden($('welcome-progress'), false);
  setSetupBusy(true);
  let last = null;
  let lastSlowHint = -Infinity;
  for (;;) {
    let status;
    let failure = null;
    try {
      status = await invoke('fetch_setup_status');
    } catch (err) {
      failure = errorText(err);
    }
    if (failure === null) {
      last = status;
      setProgress('welcome', asPayload(status));
      const outcome = welcomeSetupOutcome(status);
      if (outcome.failed) throw new Error(outcome.reason ?? t('modelLoadFailed'));
      if (outcome.ready) return status;
    } else if (!isSlowSetupError(failure)) {
      throw new Error(failure);
    } else if (last === null) {
      showWelcomeProgress('loadingSavedModel', 88, t('busyLoadingWeights'), true);
    } else if (Date.now() - lastSlowHint >= SLOW_HINT_EVERY_MS) {
      lastSlowHint = Date.now();
      const payload = asPayload(last);
      const detail = setupDetail(payload) || String(payload.detail || '') || t('downloading');
      setProgress('welcome', { ...payload, setup_detail: detail + t('uiWaitingDisk') });
    }
    await sleep(MODEL_WAIT_PAUSE_MS);
    let panel;
    try {
      panel = await invoke('get_panel_state');
    } catch (err) {
      const message = errorText(err);
      if (isServerStoppedError(message, t('serverStoppedSetup'))) throw new Error(message);
      continue;
    }
    if (panel?.running !== true) throw new Error(t('serverStoppedSetup'));
  }
}

async function runSetup(token) {
  setSetupBusy(true);
  resizeWindow(WINDOW.busy);
  showWelcomeProgress('startingServer', 2, t('unpackingFirstLaunch'));
  await invoke('start_server');
  await waitForServer();
  showWelcomeProgress('configuringModel', 48, t('savingModelToken'));
  await invoke('configure_first_run', { modelId: state.selectedModel, hfToken: token });
  await waitForConfiguration();
  try {
    await pollWelcomeUntilReady();
  } catch (err) {
    // The choice is saved: the user can retry from the host view without
    // pasting the token again, so the welcome flag stays unset.
    showError('host-error', errorText(err));
    await showHost(false);
    return;
  }
  await invoke('complete_welcome', { modelId: state.selectedModel });
  await showHost(false);
}

export async function runWelcomeFlow() {
  if (state.busy) return;
  clearError('welcome-error');
  state.busy = true;
  syncContinue();
  const token = $('hf-token').value.trim();
  try {
    const saved = await invoke('get_saved_setup').catch(() => null);
    if (setupUnchanged(saved, state.selectedModel, token)) {
      const panel = await invoke('get_panel_state');
      if (serverBusy(panel)) {
        await invoke('complete_welcome', { modelId: state.selectedModel });
        await showHost(false);
        return;
      }
    }
    await runSetup(token);
  } catch (err) {
    setSetupBusy(false);
    resizeWindow(WINDOW.welcome);
    showError('welcome-error', errorText(err));
  } finally {
    state.busy = false;
    syncContinue();
  }
}

export async function showWelcomeSetup() {
  try {
    setSetupBusy(false);
    clearError('welcome-error');
    clearError('host-error');
    setProgress('welcome', null);
    try {
      applySavedSetup(await invoke('get_saved_setup'));
    } catch {
      // keep what the form holds
    }
    renderCards();
    syncContinue();
    state.continueIsSave = true;
    setContinueLabel();
    setHidden($('view-host'), true);
    setHidden($('view-welcome'), false);
    showingView('welcome');
    resizeWindow(WINDOW.welcome);
  } catch (err) {
    showError('host-error', errorText(err));
  }
}

function openHelp(open) {
  setHidden($('token-help'), !open);
  if (open) $('btn-close-help').focus();
}

function openPage(url) {
  invoke('open_in_browser', { url }).catch((err) => showError('welcome-error', errorText(err)));
}

export function wireWelcome() {
  $('hf-token').addEventListener('input', syncContinue);
  $('btn-continue').addEventListener('click', runWelcomeFlow);
  $('btn-back-setup').addEventListener('click', showWelcomeSetup);
  $('btn-token-help').addEventListener('click', () => openHelp(true));
  $('btn-close-help').addEventListener('click', () => openHelp(false));
  $('token-help').addEventListener('click', (ev) => {
    if (ev.target === ev.currentTarget) openHelp(false);
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !$('token-help').classList.contains('hidden')) openHelp(false);
  });
  $('btn-open-model').addEventListener('click', () =>
    openPage(modelPageFor(MODEL_PAGES, state.selectedModel, recommendedModel(state.hardware))),
  );
  $('btn-open-token').addEventListener('click', () => openPage(TOKEN_PAGE));
}

