// The page's only way to the host.
//
// The desktop shell injects `window.__ORVIK_BRIDGE__` before any script of the
// page runs:
//   invoke(command, args)        -> Promise of the JSON result; rejects with
//                                   the error text of the command
//   setWindowSize(width, height) -> Promise; resizes the panel window
//   showingView(view)            -> Promise; tells the shell which view is
//                                   shown, "welcome" or "host"
//   resumed                      -> true when the shell released the page
//                                   while the window sat in the tray and
//                                   this page replaces it
// Each method the object lacks falls back to the test harness, which serves
// this page over loopback HTTP: POST /invoke/{command} with the JSON argument
// object, answered 200 with the result or 400/404 with {"error": text}. The
// harness has no window, so resizing and reporting the view are then no-ops.

const shell = globalThis.__ORVIK_BRIDGE__;

// Rejections may be Error objects or plain strings depending on the bridge.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

async function invokeOverHttp(command, args) {
  const res = await fetch(`/invoke/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  const body = await res.text();
  let value;
  try {
    value = body === '' ? null : JSON.parse(body);
  } catch {
    value = undefined;
  }
  if (res.ok) {
    if (value === undefined) throw new Error(`${command}: invalid JSON answer`);
    return value;
  }
  if (value && typeof value.error === 'string') throw new Error(value.error);
  throw new Error(`${command}: HTTP ${res.status}`);
}

export function invoke(command, args = {}) {
  if (typeof shell?.invoke === 'function') {
    return Promise.resolve().then(() => shell.invoke(command, args));
  }
  return invokeOverHttp(command, args);
}

export function setWindowSize(width, height) {
  if (typeof shell?.setWindowSize === 'function') {
    return Promise.resolve()
      .then(() => shell.setWindowSize(width, height))
      .catch(() => {});
  }
  return Promise.resolve();
}

export function showingView(view) {
  if (typeof shell?.showingView === 'function') {
    return Promise.resolve()
      .then(() => shell.showingView(view))
      .catch(() => {});
  }
  return Promise.resolve();
}

export function isResumedPage() {
  return shell?.resumed === true;
}
