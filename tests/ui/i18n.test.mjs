// The text tables, `t` and the choice of language.

import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { en, ja, t, getLocale, setLocale, detectLocale } from '../../ui/src/i18n.js';

afterEach(() => setLocale('en'));

const placeholders = (text) => (text.match(/\{\w+\}/g) ?? []).sort();

test('both tables hold the same 75 keys in the same order', () => {
  assert.equal(Object.keys(en).length, 75);
  assert.deepEqual(Object.keys(ja), Object.keys(en));
  for (const key of Object.keys(en)) {
    assert.ok(en[key] && ja[key], `${key} has a text in both languages`);
    assert.deepEqual(placeholders(ja[key]), placeholders(en[key]), `${key} keeps its placeholders`);
  }
  assert.equal(en.language, 'Language');
  assert.equal(ja.language, '言語');
  assert.equal(en.createReadTokenHint, 'Name it anything (e.g. Orvik Vask), create it, copy the hf_… value.');
  assert.ok(ja.createReadTokenHint.includes('hf_…'));
  // Leading space: it is appended directly to another text.
  assert.equal(en.uiWaitingDisk, ' · UI waiting on busy disk (still working)');
  assert.ok(ja.uiWaitingDisk.startsWith(' · '));
  assert.equal(ja.smallMusic, 'Small Music');
  assert.equal(ja.medium, 'Medium');
  for (const table of [en, ja]) {
    assert.ok(table.footnote.includes('<code>http://127.0.0.1:8787</code>'));
    assert.ok(table.waitingApi.includes('8787'));
    assert.ok(table.serverNotReady.includes('8787'));
  }
});

test('t fills placeholders and falls back to English, then to the key', () => {
  assert.equal(t('modelLine', { label: 'Small Music' }), 'Model: Small Music · http://127.0.0.1:8787');
  assert.equal(t('version', { version: '0.0.84-test' }), 'Version 0.0.84-test');
  assert.equal(t('no-such-key'), 'no-such-key');
  assert.equal(t('constructor'), 'constructor');
  // Values are inserted as they are: no $-patterns, no second expansion.
  assert.equal(t('loadingPrefix', { label: "$& {label} $'" }), "Loading — $& {label} $'");
  assert.equal(t('loadingPrefix', {}), 'Loading — {label}');

  setLocale('ja');
  assert.equal(t('modelLine', { label: 'Medium' }), 'モデル: Medium · http://127.0.0.1:8787');
  const saved = ja.working;
  try {
    ja.working = '';
    assert.equal(t('working'), 'Working…');
  } finally {
    ja.working = saved;
  }
});

test('setLocale takes ja exactly, anything else is English', () => {
  for (const [arg, want] of [
    ['ja', 'ja'],
    ['JA', 'en'],
    ['ja-JP', 'en'],
    ['fr', 'en'],
    [undefined, 'en'],
  ]) {
    setLocale('ja');
    setLocale(arg);
    assert.equal(getLocale(), want, String(arg));
  }
});

test('detectLocale: stored choice, then browser language, then English', () => {
  const storage = (value) => ({ getItem: (k) => (k === 'orvik-locale' ? value : null) });
  const broken = {
    getItem() {
      throw new Error('denied');
    },
  };
  for (const [name, store, nav, want] of [
    ['stored ja', storage('ja'), { language: 'en-US' }, 'ja'],
    ['stored en beats a Japanese browser', storage('en'), { language: 'ja-JP' }, 'en'],
    ['stored fr is ignored', storage('fr'), { language: 'ja-JP' }, 'ja'],
    ['browser tag in upper case', storage(null), { language: 'JA' }, 'ja'],
    ['other browser language', storage(null), { language: 'de-DE' }, 'en'],
    ['storage throws', broken, { language: 'ja' }, 'ja'],
    ['nothing at all', undefined, undefined, 'en'],
  ]) {
    assert.equal(detectLocale(store, nav), want, name);
  }
});
