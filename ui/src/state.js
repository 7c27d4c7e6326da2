// Page state shared by the host view and the welcome flow, and the small DOM
// helpers both use.

import { setWindowSize } from './bridge.js';
import { t } from './i18n.js';

export const APP_VERSION = '0.0.84-test';

// Opened in the user's browser through open_in_browser; the page never fetches them.
export const MODEL_PAGES = {
  'small-music': 'https://huggingface.co/stabilityai/stable-audio-3-small-music',
  medium: 'https://huggingface.co/stabilityai/stable-audio-3-medium',
};
export const TOKEN_PAGE = 'https://huggingface.co/settings/tokens/new?tokenType=read';

export const SHOW_NETWORK_KEY = 'orvik-show-network-urls';

export const WINDOW = {
  welcome: [520, 720],
  host: [520, 700],
  busy: [520, 360],
};

function readShowNetworkUrls() {
  try {
    return globalThis.localStorage?.getItem(SHOW_NETWORK_KEY) === '1';
  } catch {
    return false;
  }
}

export const state = {
  selectedModel: null,
  hardware: null,
  busy: false,
  continueIsSave: false,
  showNetworkUrls: readShowNetworkUrls(),
  refreshInFlight: false,
  urlRefreshAt: 0,
};

export const $ = (id) => document.getElementById(id);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function resizeWindow([width, height]) {
  return setWindowSize(width, height);
}

export function setHidden(el, hidden) {
  el.classList.toggle('hidden', hidden);
}

export function setSetupBusy(on) {
  document.body.classList.toggle('setup-busy', on);
}

export function showError(id, message) {
  const box = $(id);
  box.textContent = message;
  setHidden(box, !message);
}

export function clearError(id) {
  showError(id, '');
}

// Elements that start with a text of the tables and later show texts of the
// host lose their key, so a language switch does not overwrite them.
export function setText(el, text) {
  el.removeAttribute('data-i18n');
  el.textContent = text;
}

// A text reference of the page logic: a key of the tables or raw host text.
export function say(ref) {
  if (!ref) return '';
  return ref.key ? t(ref.key, ref.values) : ref.text;
}
