// Texts of the panel page in English and Japanese, the current language, and
// applying it to the marked elements of the page. Only `footnote` is markup;
// every other text is set as plain text.

const STORAGE_KEY = 'orvik-locale';

export const en = {
  language: 'Language',
  welcomeSub:
    'This app runs the Stable Audio 3 server on your machine. Pick a model, then open the studio in any browser.',
  checkingMachine: 'Checking this machine…',
  detectingGpu: 'Detecting GPU / accelerator…',
  hfToken: 'Hugging Face Read token',
  howGetToken: 'How do I get this?',
  downloadContinue: 'Download & continue',
  saveContinue: 'Save & continue',
  preparing: 'Preparing…',
  serverControl: 'Server control',
  changeModelToken: '← Change model & token',
  studioServer: 'Studio server',
  serverOff: 'Off',
  serverOnReady: 'On — studio is ready',
  serverStarting: 'Starting…',
  loadingStudio: 'Loading studio…',
  loadingPrefix: 'Loading — {label}',
  loadFailed: 'Load failed',
  stopping: 'Stopping…',
  working: 'Working…',
  toggleServer: 'Start or stop the local server',
  footnote:
    'The studio opens at <code>http://127.0.0.1:8787</code>. Closing this window hides to the system tray and keeps the server running — right-click the tray icon to start/stop the server, open this UI again, or quit the app (which stops the server).',
  tokenHelpTitle: 'Get a free Hugging Face token',
  tokenHelpBody:
    'Hugging Face hosts the music model. Do these two short steps in your browser, then paste the token here. Takes about a minute.',
  acceptLicense: 'Accept the model license',
  acceptLicenseHint: 'Sign in (or create a free account), then click Agree on the model page.',
  openModelPage: 'Open model page',
  createReadToken: 'Create a Read token',
  createReadTokenHint: 'Name it anything (e.g. Orvik Vask), create it, copy the hf_… value.',
  createReadTokenBtn: 'Create Read token',
  done: 'Done',
  smallMusic: 'Small Music',
  medium: 'Medium',
  smallMusicBody: 'Lighter model (3.25 GB). Works on CPU and modest GPUs.',
  mediumBody:
    'Higher quality (9.73 GB). Needs ~6+ GB free GPU memory (12 GB+ NVIDIA, 24 GB+ Apple Silicon, or 32 GB+ Intel Arc).',
  recommended: 'Recommended',
  available: 'Available',
  notRecommended: 'Not recommended on this machine',
  open: 'Open',
  showOtherAddresses: 'Show LAN / Tailscale',
  hideOtherAddresses: 'Hide LAN / Tailscale',
  modelLine: 'Model: {label} · http://127.0.0.1:8787',
  version: 'Version {version}',
  stepServer: 'Start local server',
  stepRuntime: 'Install Python runtime',
  stepToken: 'Hugging Face token',
  stepDownload: 'Download audio model weights',
  stepGraph: 'Build model graph (DiT)',
  stepT5: 'Load text encoder (T5)',
  stepLoad: 'Load audio weights onto GPU',
  stepReady: 'Studio ready',
  unpackingRuntime: 'Unpacking runtime if needed…',
  pasteTokenHint: 'Paste a Read token in Change model & token',
  graphHint: 'Usually 5–12 minutes on first load (RAM, not a download)',
  t5Hint: 'Usually under 2 min if cached, 5–15 min on first download',
  loadHint: 'Reads the Stable Audio checkpoint after T5',
  readyHint: 'Generate / Stream unlock after this step',
  startingServer: 'Starting local server…',
  waitingStudio: 'Waiting for studio…',
  serverUpLoading: 'Server is up but the model is still loading',
  modelLoadFailed: 'Model download or load failed.',
  downloading: 'Downloading…',
  uiWaitingDisk: ' · UI waiting on busy disk (still working)',
  loadingSavedModel: 'Loading saved model…',
  busyLoadingWeights:
    'Server is busy loading weights into memory — progress will resume shortly (not re-downloading)',
  serverStoppedSetup: 'Server stopped during setup. Check the host log and try again.',
  unpackingFirstLaunch: 'Unpacking runtime if needed — first launch can take several minutes',
  unpackingEngine: 'Unpacking / starting engine…',
  waitingApi: 'Waiting for API on port 8787…',
  waitingLocalApi: 'Waiting for local API…',
  serverNotReady:
    'Local server did not become ready in time. Quit the app, free port 8787, and try again.',
  configuringModel: 'Configuring model…',
  savingModelToken: 'Saving model choice and Hugging Face token',
  waitingApiSending: 'Waiting for local API / sending setup…',
  startingDownload: 'Starting model download…',
};

export const ja = {
  language: '言語',
  welcomeSub:
    'このアプリは Stable Audio 3 サーバーをお使いのマシンで動かします。モデルを選んでから、お好きなブラウザでスタジオを開いてください。',
  checkingMachine: 'このマシンを確認中…',
  detectingGpu: 'GPU / アクセラレータを検出中…',
  hfToken: 'Hugging Face Read トークン',
  howGetToken: '取得方法は？',
  downloadContinue: 'ダウンロードして続ける',
  saveContinue: '保存して続ける',
  preparing: '準備中…',
  serverControl: 'サーバー制御',
  changeModelToken: '← モデルとトークンを変更',
  studioServer: 'スタジオサーバー',
  serverOff: 'オフ',
  serverOnReady: 'オン — スタジオ準備完了',
  serverStarting: '起動中…',
  loadingStudio: 'スタジオを読み込み中…',
  loadingPrefix: '読み込み中 — {label}',
  loadFailed: '読み込み失敗',
  stopping: '停止中…',
  working: '処理中…',
  toggleServer: 'ローカルサーバーを起動または停止',
  footnote:
    'スタジオは <code>http://127.0.0.1:8787</code> で開きます。このウィンドウを閉じるとシステムトレイに隠れ、サーバーは動き続けます。トレイアイコンを右クリックしてサーバーの起動/停止、この画面の再表示、またはアプリ終了（サーバーも停止）ができます。',
  tokenHelpTitle: '無料の Hugging Face トークンを取得',
  tokenHelpBody:
    '音楽モデルは Hugging Face で公開されています。ブラウザで次の 2 つの簡単な手順を済ませてから、トークンをここに貼り付けてください。1 分ほどで終わります。',
  acceptLicense: 'モデルのライセンスに同意',
  acceptLicenseHint:
    'サインイン（または無料アカウントを作成）し、モデルページで Agree をクリックします。',
  openModelPage: 'モデルページを開く',
  createReadToken: 'Read トークンを作成',
  createReadTokenHint: '名前は何でも構いません（例: Orvik Vask）。作成して hf_… の値をコピーします。',
  createReadTokenBtn: 'Read トークンを作成',
  done: '完了',
  smallMusic: 'Small Music',
  medium: 'Medium',
  smallMusicBody: '軽量モデル（3.25 GB）。CPU や控えめな GPU でも動作します。',
  mediumBody:
    '高品質（9.73 GB）。約 6 GB 以上の空き GPU メモリが必要です（NVIDIA は 12 GB 以上、Apple Silicon は 24 GB 以上、Intel Arc は 32 GB 以上）。',
  recommended: 'おすすめ',
  available: '利用可能',
  notRecommended: 'このマシンでは非推奨',
  open: '開く',
  showOtherAddresses: 'LAN / Tailscale を表示',
  hideOtherAddresses: 'LAN / Tailscale を隠す',
  modelLine: 'モデル: {label} · http://127.0.0.1:8787',
  version: 'バージョン {version}',
  stepServer: 'ローカルサーバーを起動',
  stepRuntime: 'Python ランタイムをインストール',
  stepToken: 'Hugging Face トークン',
  stepDownload: '音声モデルの重みをダウンロード',
  stepGraph: 'モデルグラフを構築（DiT）',
  stepT5: 'テキストエンコーダ（T5）を読み込み',
  stepLoad: '音声ウェイトを GPU へ読み込み',
  stepReady: 'スタジオ準備完了',
  unpackingRuntime: '必要に応じてランタイムを展開中…',
  pasteTokenHint: '「モデルとトークンを変更」で Read トークンを貼り付けてください',
  graphHint: '初回読み込みは通常 5〜12 分（ダウンロードではなく RAM 上の処理）',
  t5Hint: 'キャッシュ済みなら通常 2 分未満、初回ダウンロード時は 5〜15 分',
  loadHint: 'T5 の後に Stable Audio のチェックポイントを読み込みます',
  readyHint: 'このステップの後に Generate / Stream が使えるようになります',
  startingServer: 'ローカルサーバーを起動中…',
  waitingStudio: 'スタジオを待機中…',
  serverUpLoading: 'サーバーは起動していますが、モデルはまだ読み込み中です',
  modelLoadFailed: 'モデルのダウンロードまたは読み込みに失敗しました。',
  downloading: 'ダウンロード中…',
  uiWaitingDisk: ' · UI はディスク処理待ち（作業は継続中）',
  loadingSavedModel: '保存済みモデルを読み込み中…',
  busyLoadingWeights:
    'サーバーはウェイトをメモリへ読み込み中です — 進行状況はまもなく再開します（再ダウンロードはしていません）',
  serverStoppedSetup: 'セットアップ中にサーバーが停止しました。ホストログを確認して再試行してください。',
  unpackingFirstLaunch: '必要に応じてランタイムを展開中 — 初回起動には数分かかることがあります',
  unpackingEngine: 'エンジンを展開 / 起動中…',
  waitingApi: 'ポート 8787 の API を待機中…',
  waitingLocalApi: 'ローカル API を待機中…',
  serverNotReady:
    'ローカルサーバーが時間内に準備できませんでした。アプリを終了し、ポート 8787 を空けて再試行してください。',
  configuringModel: 'モデルを設定中…',
  savingModelToken: 'モデルの選択と Hugging Face トークンを保存中',
  waitingApiSending: 'ローカル API を待機中 / セットアップを送信中…',
  startingDownload: 'モデルのダウンロードを開始中…',
};

const tables = { en, ja };
let current = 'en';

function nonEmpty(table, key) {
  const value = Object.hasOwn(table, key) ? table[key] : undefined;
  return typeof value === 'string' && value !== '' ? value : undefined;
}

// One pass over the text, so a value that itself contains "{name}" is
// inserted as it is and never expanded again.
export function t(key, values) {
  const text = nonEmpty(tables[current], key) ?? nonEmpty(en, key) ?? key;
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

export function getLocale() {
  return current;
}

export function setLocale(lang) {
  current = lang === 'ja' ? 'ja' : 'en';
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, current);
  } catch {
    // Storage may be disabled; the choice then lasts for this page only.
  }
  applyStaticI18n();
}

export function detectLocale(storage = globalThis.localStorage, nav = globalThis.navigator) {
  try {
    const stored = storage?.getItem(STORAGE_KEY);
    if (stored === 'en' || stored === 'ja') return stored;
  } catch {
    // fall through to the browser's language
  }
  try {
    if (String(nav?.language ?? '').toLowerCase().startsWith('ja')) return 'ja';
  } catch {
    // fall through to English
  }
  return 'en';
}

export function applyStaticI18n(doc = globalThis.document) {
  if (!doc?.documentElement) return;
  const root = doc.documentElement;
  root.lang = current;
  root.classList.toggle('lang-ja', current === 'ja');
  for (const el of doc.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  // Markup comes only from our own tables (the footnote), never from the host.
  for (const el of doc.querySelectorAll('[data-i18n-html]')) el.innerHTML = t(el.dataset.i18nHtml);
  for (const el of doc.querySelectorAll('[data-i18n-placeholder]')) {
    el.placeholder = t(el.dataset.i18nPlaceholder);
  }
  for (const el of doc.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
  for (const btn of doc.querySelectorAll('.lang-btn')) {
    btn.textContent = current === 'ja' ? 'JA' : 'EN';
    // The spoken name begins with the visible text, so a user who says what
    // they see (voice control) reaches the button.
    btn.setAttribute('aria-label', `${btn.textContent} — ${t('language')}`);
    btn.title = t('language');
  }
}

setLocale(detectLocale());
