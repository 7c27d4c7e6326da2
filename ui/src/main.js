// The panel page script: start-up, the language switch and the host refresh
// timer. The host is reached only through the bridge of ./bridge.js (the
// shell's `window.__ORVIK_BRIDGE__`, or the test harness over HTTP); the one
// direct request to the studio is the settings update on a language change.

import { invoke, errorText, isResumedPage } from './bridge.js';
import { getLocale, setLocale, t } from './i18n.js';
import { hostModelId, hostToken, hostWelcomeCompleted, recommendedModel } from './logic.js';
import { isHostVisible, onServerToggle, refreshHost, showHost } from './host-view.js';
import {
  applySavedSetup,
  renderCards,
  setContinueLabel,
  showHardware,
  syncContinue,
  wireWelcome,
} from './welcome.js';
import { $, APP_VERSION, WINDOW, resizeWindow, showError, state } from './state.js';

export { APP_VERSION, MODEL_PAGES, TOKEN_PAGE } from './state.js';
export { setProgress, applyServerStatus, renderLoadSteps, refreshUrls } from './host-view.js';
export { pollWelcomeUntilReady, showWelcomeSetup, runWelcomeFlow } from './welcome.js';
export { refreshHost, showHost, renderCards, syncContinue };

const HOST_REFRESH_MS = 2500;
const STUDIO_SETTINGS_URL = 'http://127.0.0.1:8787/api/settings';

export async function boot() {
  if (isResumedPage()) return resume();
  setContinueLabel();
  try {
    state.hardware = (await invoke('probe_hardware')) ?? {};
    showHardware();
    state.selectedModel = recommendedModel(state.hardware) || 'small-music';

    const saved = await invoke('get_saved_setup').catch(() => null);
    const locale = saved?.locale;
    if (locale === 'en' || locale === 'ja') {
      setLocale(locale);
      setContinueLabel();
    }
    applySavedSetup(saved);
    renderCards();
    syncContinue();

    const panel = await invoke('get_panel_state');
    const interrupted = Boolean(hostToken(saved)) && Boolean(hostModelId(saved));
    if (hostWelcomeCompleted(panel) || hostWelcomeCompleted(saved) || interrupted) {
      await showHost(true);
    } else {
      resizeWindow(WINDOW.welcome);
    }
  } catch (err) {
    showError('welcome-error', errorText(err));
  }
}

// The shell released the page while the window sat in the tray, always on the
// host view, and built this one when the window was shown again: straight back
// to the host view with the host's current state. No auto-start: the user may
// have stopped the server from the tray meanwhile.
async function resume() {
  setContinueLabel();
  const saved = await invoke('get_saved_setup').catch(() => null);
  if (saved?.locale === 'en' || saved?.locale === 'ja') {
    setLocale(saved.locale);
    setContinueLabel();
  }
  await showHost(false);
  // What the welcome view needs, should the user go back to it.
  try {
    state.hardware = (await invoke('probe_hardware')) ?? {};
    showHardware();
    state.selectedModel = recommendedModel(state.hardware) || 'small-music';
    applySavedSetup(saved);
    renderCards();
    syncContinue();
  } catch (err) {
    showError('welcome-error', errorText(err));
  }
}

// Tells the studio the new language; it may well be off, which is fine.
function sendStudioLocale(locale) {
  return fetch(STUDIO_SETTINGS_URL, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ locale }),
  }).catch(() => {});
}

async function switchLanguage() {
  const locale = getLocale() === 'ja' ? 'en' : 'ja';
  setLocale(locale);
  setContinueLabel();
  showHardware();
  renderCards();
  $('host-version').textContent = t('version', { version: APP_VERSION });
  if (isHostVisible()) {
    state.urlRefreshAt = 0;
    refreshHost().catch(() => {});
  }
  await invoke('save_locale', { locale }).catch(() => {});
  await sendStudioLocale(locale);
}

function hideBrokenLogo() {
  // Until the mark is in place a missing picture leaves no broken-image icon.
  for (const img of document.querySelectorAll('img.logo')) {
    const hide = () => img.classList.add('hidden');
    if (img.complete && img.naturalWidth === 0) hide();
    img.addEventListener('error', hide);
  }
}

function wire() {
  hideBrokenLogo();
  for (const btn of document.querySelectorAll('.lang-btn')) {
    btn.addEventListener('click', () => switchLanguage());
  }
  $('server-toggle').addEventListener('change', onServerToggle);
  wireWelcome();
  setInterval(() => {
    if (!isHostVisible() || state.refreshInFlight) return;
    refreshHost().catch(() => {});
  }, HOST_REFRESH_MS);
}

wire();
boot();
