// The host view: server card and switch, start-up steps, progress box,
// address list, and the periodic host refresh. Every text that comes from
// the host or the studio is set as text, never as markup.

import { invoke, errorText, showingView } from './bridge.js';
import { t } from './i18n.js';
import {
  STEP_MARKS,
  hostLastError,
  hostLoadFailed,
  hostModelId,
  hostStatusMessage,
  isLocalAddress,
  isWebUrl,
  loadSteps,
  modelLabel,
  progressView,
  serverView,
  setupModelId,
  setupModelLabel,
} from './logic.js';
import {
  $,
  APP_VERSION,
  SHOW_NETWORK_KEY,
  WINDOW,
  clearError,
  resizeWindow,
  say,
  setHidden,
  setSetupBusy,
  setText,
  showError,
  sleep,
  state,
} from './state.js';

const URL_REFRESH_MS = 15000;
const START_WAIT = { pauseMs: 500, rounds: 180 };
const STOP_WAIT = { pauseMs: 200, rounds: 40 };

// Shows a payload in the progress box of "welcome" or "host"; none hides it.
export function setProgress(which, payload) {
  const box = $(`${which}-progress`);
  const fill = $(`${which}-fill`);
  if (!payload) {
    setHidden(box, true);
    fill.classList.remove('pulse');
    return;
  }
  const view = progressView(payload);
  setHidden(box, false);
  setText($(`${which}-label`), view.label ?? t('working'));
  $(`${which}-pct`).textContent = view.percentText;
  fill.style.width = `${view.width}%`;
  fill.classList.toggle('pulse', view.pulse);
  $(`${which}-detail`).textContent = view.detail;
  // A failed load is an end, not work in progress: no spinner.
  box.classList.toggle('failed', hostLoadFailed(payload));
}

export function renderLoadSteps(panel, status) {
  const list = $('load-steps');
  const steps = loadSteps(panel, status);
  list.replaceChildren();
  setHidden(list, !steps);
  for (const step of steps ?? []) {
    const item = document.createElement('li');
    if (step.state) item.className = step.state;
    const mark = document.createElement('span');
    mark.className = 'mark';
    mark.textContent = STEP_MARKS[step.state];
    const title = document.createElement('span');
    title.className = 'title';
    title.textContent = t(step.title);
    item.append(mark, title);
    const hint = say(step.hint);
    if (hint) {
      const line = document.createElement('span');
      line.className = 'hint';
      line.textContent = hint;
      item.append(line);
    }
    list.append(item);
  }
  // In a short window the list scrolls inside itself: keep the step that
  // matters in sight.
  list.querySelector('li.failed, li.current')?.scrollIntoView({ block: 'nearest' });
}

export function applyServerStatus(panel, status) {
  const view = serverView(panel, status);
  $('server-toggle').checked = view.switchOn;
  $('server-toggle-wrap').classList.toggle('loading', view.cardLoading);
  const line = $('server-state');
  line.classList.toggle('on', view.stateClass === 'on');
  line.classList.toggle('loading', view.stateClass === 'loading');
  setText(line, say(view.state));
  renderLoadSteps(panel, status);
  $('url-list').classList.toggle('waiting', view.urlsWaiting);
}

const STARTING_NO_STATUS = { running: true, starting: true };

function setModelLine(ref) {
  setText($('host-model-line'), t('modelLine', { label: say(ref) }));
}

export function isHostVisible() {
  return !$('view-host').classList.contains('hidden');
}

export async function refreshHost() {
  if (state.refreshInFlight) return;
  state.refreshInFlight = true;
  try {
    const panel = await invoke('get_panel_state');
    let modelId = hostModelId(panel);
    const urlsEmpty = $('url-list').childElementCount === 0;
    if (Date.now() - state.urlRefreshAt > URL_REFRESH_MS || urlsEmpty) {
      state.urlRefreshAt = Date.now();
      await refreshUrls();
    }
    let status = null;
    if (panel?.running === true) {
      let answered = true;
      try {
        status = await invoke('fetch_setup_status');
      } catch {
        answered = false;
      }
      if (answered) {
        modelId = setupModelId(status) ?? modelId;
        const label = setupModelLabel(status);
        setModelLine(label ? { text: String(label) } : modelLabel(modelId));
        const busy = status?.setup_active === true || status?.model_ready !== true;
        setProgress('host', busy ? status ?? {} : null);
      } else {
        setModelLine(modelLabel(modelId));
        const starting = panel.starting === true;
        setProgress('host', {
          setup_label: t(starting ? 'startingServer' : 'waitingStudio'),
          setup_percent: starting ? 8 : 20,
          setup_detail: hostStatusMessage(panel) || t('serverUpLoading'),
          setup_indeterminate: true,
        });
      }
    } else {
      setModelLine(modelLabel(modelId));
      setProgress('host', null);
    }
    applyServerStatus(panel, status);
  } finally {
    state.refreshInFlight = false;
  }
}

// Follows a start until the process is up or the studio answers.
async function startWait() {
  for (let round = 0; round < START_WAIT.rounds; round++) {
    const panel = await invoke('get_panel_state');
    const starting = panel?.starting === true;
    const running = panel?.running === true;
    let status = null;
    if (running && !starting) {
      status = await invoke('fetch_setup_status').catch(() => null);
    }
    applyServerStatus(panel, status);
    const error = hostLastError(panel);
    if (error && !starting) throw new Error(error);
    if (panel?.healthy === true || status !== null || (running && !starting)) break;
    await sleep(START_WAIT.pauseMs);
  }
  await refreshHost();
}

async function startServer() {
  applyServerStatus(STARTING_NO_STATUS, null);
  await invoke('start_server');
  await startWait();
}

async function stopServer() {
  setText($('server-state'), t('stopping'));
  await invoke('stop_server');
  for (let round = 0; round < STOP_WAIT.rounds; round++) {
    const panel = await invoke('get_panel_state');
    const message = hostStatusMessage(panel);
    if (message) setText($('server-state'), String(message));
    const error = hostLastError(panel);
    if (error && panel?.stopping !== true) throw new Error(error);
    const up = ['running', 'healthy', 'starting', 'stopping'].some((k) => panel?.[k] === true);
    if (!up) break;
    await sleep(STOP_WAIT.pauseMs);
  }
  await refreshHost();
}

export async function onServerToggle() {
  const toggle = $('server-toggle');
  const turnOn = toggle.checked;
  clearError('host-error');
  toggle.disabled = true;
  try {
    await (turnOn ? startServer() : stopServer());
  } catch (err) {
    showError('host-error', errorText(err));
    await refreshHost().catch(() => {});
  } finally {
    toggle.disabled = false;
  }
}

export async function showHost(autoStart = false) {
  setSetupBusy(false);
  setHidden($('view-welcome'), true);
  setHidden($('view-host'), false);
  $('host-version').textContent = t('version', { version: APP_VERSION });
  resizeWindow(WINDOW.host);
  // Like the timer's refresh: a failure here is retried by the next tick.
  await refreshHost().catch(() => {});
  // Once the view holds the host's state: a shell that rebuilt the page shows
  // it from then on. The user may have gone back to the welcome view meanwhile.
  if (isHostVisible()) showingView('host');
  if (!autoStart) return;
  const toggle = $('server-toggle');
  try {
    const panel = await invoke('get_panel_state');
    if (panel?.running !== true && panel?.starting !== true) {
      toggle.checked = true;
      toggle.disabled = true;
      await startServer();
    }
  } catch (err) {
    showError('host-error', errorText(err));
  } finally {
    toggle.disabled = false;
  }
}

function openUrl(url) {
  invoke('open_in_browser', { url }).catch((err) => showError('host-error', errorText(err)));
}

function addressRow(entry) {
  const url = String(entry?.url ?? '');
  const row = document.createElement('div');
  row.className = 'link';
  const text = document.createElement('div');
  text.className = 'link-text';
  const label = document.createElement('span');
  label.className = 'link-label';
  label.textContent = String(entry?.label ?? '');
  const link = document.createElement('a');
  link.textContent = url;
  // The panel itself never navigates: addresses open in the user's browser.
  if (isWebUrl(url)) link.href = url;
  link.addEventListener('click', (ev) => {
    ev.preventDefault();
    openUrl(url);
  });
  link.addEventListener('auxclick', (ev) => ev.preventDefault());
  text.append(label, link);
  const open = document.createElement('button');
  open.type = 'button';
  open.className = 'open-btn';
  open.textContent = t('open');
  open.addEventListener('click', () => openUrl(url));
  row.append(text, open);
  return row;
}

function storeShowNetworkUrls(show) {
  try {
    globalThis.localStorage?.setItem(SHOW_NETWORK_KEY, show ? '1' : '0');
  } catch {
    // the choice then lasts for this page only
  }
}

export async function refreshUrls() {
  const entries = await invoke('list_access_urls');
  const list = $('url-list');
  list.replaceChildren();
  const all = Array.isArray(entries) ? entries : [];
  for (const entry of all) {
    if (state.showNetworkUrls || isLocalAddress(entry)) list.append(addressRow(entry));
  }
  if (!all.some((e) => !isLocalAddress(e))) return;
  const more = document.createElement('button');
  more.type = 'button';
  more.className = 'url-more';
  more.textContent = t(state.showNetworkUrls ? 'hideOtherAddresses' : 'showOtherAddresses');
  more.addEventListener('click', () => {
    state.showNetworkUrls = !state.showNetworkUrls;
    storeShowNetworkUrls(state.showNetworkUrls);
    state.urlRefreshAt = 0;
    refreshUrls().catch(() => {});
  });
  list.append(more);
}
