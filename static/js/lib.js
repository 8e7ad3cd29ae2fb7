// Shared helpers of the two pages: DOM building (text only), the JSON API, number formats,
// the live refresh loop with its "connection lost" state, and the confirmation dialog.

// Builds an element. Children are nodes or text; text always becomes a text node, never markup.
// `props`: class, text, attrs {name: value}, on {event: handler}, dataset {key: value}, and any
// other key is set as a property (type, value, disabled, checked...).
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (key === 'attrs') for (const [a, v] of Object.entries(value)) { if (v !== undefined && v !== null && v !== false) el.setAttribute(a, v === true ? '' : String(v)); }
    else if (key === 'on') for (const [ev, fn] of Object.entries(value)) el.addEventListener(ev, fn);
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else el[key] = value;
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// Sets an element's text only when it changed (keeps text selection and avoids layout work).
export function setText(el, text) {
  const value = text === null || text === undefined ? '' : String(text);
  if (el.textContent !== value) el.textContent = value;
}

// Replaces a class from a set of exclusive classes (for instance the temperature levels).
export function setClass(el, classes, chosen) {
  for (const c of classes) if (c !== chosen) el.classList.remove(c);
  if (chosen) el.classList.add(chosen);
}

// The page's start parameters, embedded by the server as JSON text.
export function bootData() {
  const node = document.getElementById('boot');
  try {
    return JSON.parse(node ? node.textContent : '{}') || {};
  } catch {
    return {};
  }
}

// A device address as one URL path segment; the ":" before a port stays as it is.
export function pathSegment(ip) {
  return encodeURIComponent(ip).replace(/%3A/gi, ':');
}

// ---------------------------------------------------------------------------------------------
// API

const listeners = new Set();
let connectionLost = false;

// Tells the listeners whether the service answers (any HTTP answer counts as reachable).
function reportConnection(ok) {
  const lost = !ok;
  if (lost === connectionLost) return;
  connectionLost = lost;
  for (const fn of listeners) fn(lost);
}

export function onConnectionChange(fn) {
  listeners.add(fn);
  fn(connectionLost);
}

// One request to the JSON API. Resolves to {ok, status, body, error}: `error` is the API's
// "error" text, the server's own text for other failures, or "Connection lost" when the service
// could not be reached. Never rejects.
export async function api(method, path, body, { timeoutMs = 20000 } = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  const init = { method, headers: { Accept: 'application/json' }, signal: controller.signal, cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    clearTimeout(timer);
    reportConnection(false);
    return { ok: false, status: 0, body: null, error: e && e.name === 'AbortError' ? 'The service did not answer in time' : 'Connection lost' };
  }
  reportConnection(true);
  let text = '';
  try {
    text = await response.text();
  } catch {
    text = '';
  } finally {
    clearTimeout(timer);
  }
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  if (response.ok) return { ok: true, status: response.status, body: parsed, error: '' };
  let error = parsed && typeof parsed === 'object' && typeof parsed.error === 'string' ? parsed.error : '';
  if (!error) error = text.trim().slice(0, 200) || `HTTP ${response.status}`;
  return { ok: false, status: response.status, body: parsed, error };
}

export const post = (path, body) => api('POST', path, body);

// ---------------------------------------------------------------------------------------------
// Live refresh: runs `tick` now and then every `intervalMs` after the previous run ended, and at
// once when the tab becomes visible again.

export function every(intervalMs, tick) {
  let timer = null;
  let running = false;
  const run = async () => {
    if (running) return;
    running = true;
    clearTimeout(timer);
    try {
      await tick();
    } catch (e) {
      console.warn('refresh failed', e);
    } finally {
      running = false;
      timer = setTimeout(run, intervalMs);
    }
  };
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') run();
  });
  run();
  return { now: run };
}

// The "connection lost" banner, shown while the service cannot be reached.
export function installConnectionBanner() {
  const banner = document.getElementById('connection');
  if (!banner) return;
  onConnectionChange((lost) => {
    banner.hidden = !lost;
    document.body.classList.toggle('offline-service', lost);
  });
}

// ---------------------------------------------------------------------------------------------
// Number and time formats

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

export function num(v, digits = 0) {
  if (!isNum(v)) return '—';
  return v.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

// GH/s as the miner reports it: TH/s from 1000 GH/s on.
export function hashrate(ghs) {
  if (!isNum(ghs)) return '—';
  if (Math.abs(ghs) >= 1000) return `${num(ghs / 1000, 2)} TH/s`;
  return `${num(ghs, 1)} GH/s`;
}

export function temp(c) {
  return isNum(c) ? `${num(c, 1)} °C` : '—';
}

export function watts(w) {
  return isNum(w) ? `${num(w, 1)} W` : '—';
}

export function jth(v) {
  return isNum(v) && v > 0 ? `${num(v, 1)} J/TH` : '—';
}

export function pct(v, digits = 1) {
  return isNum(v) ? `${num(v, digits)} %` : '—';
}

// Share difficulty: the miner sends a number (newer firmware) or a text such as "4.29G".
const SI = ['', 'k', 'M', 'G', 'T', 'P', 'E'];

export function difficulty(v) {
  if (typeof v === 'string') return v.trim() === '' ? '—' : v.trim();
  if (!isNum(v)) return '—';
  let i = 0;
  let x = v;
  while (Math.abs(x) >= 1000 && i < SI.length - 1) {
    x /= 1000;
    i += 1;
  }
  return i === 0 ? String(Math.round(x)) : `${x.toFixed(2)}${SI[i]}`;
}

// The numeric value of a difficulty in either form, for comparing; NaN when unreadable.
export function difficultyValue(v) {
  if (isNum(v)) return v;
  if (typeof v !== 'string') return NaN;
  const m = /^\s*([0-9]+(?:\.[0-9]+)?)\s*([kMGTPE]?)\s*$/.exec(v);
  if (!m) return NaN;
  return parseFloat(m[1]) * 1000 ** SI.indexOf(m[2]);
}

export function duration(seconds) {
  if (!isNum(seconds) || seconds < 0) return '—';
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86400);
  const hh = Math.floor((s % 86400) / 3600);
  const mm = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${hh}h`;
  if (hh > 0) return `${hh}h ${mm}m`;
  if (mm > 0) return `${mm}m ${s % 60}s`;
  return `${s}s`;
}

export function clockTime(t) {
  if (!isNum(t)) return '';
  return new Date(t * 1000).toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export function dateTime(t) {
  if (!isNum(t)) return '';
  const d = new Date(t * 1000);
  const today = new Date();
  const sameDay = d.toDateString() === today.toDateString();
  const time = clockTime(t);
  return sameDay ? time : `${d.toLocaleDateString('en-GB', { day: '2-digit', month: 'short' })} ${time}`;
}

// Temperature levels, in step with the recommendation rules: both the ASIC and the VR are flagged
// from 65 °C on, and the rules want both below 60 °C before they suggest pushing harder.
export const TEMP_HOT = 65;
export const TEMP_WARM = 60;
export const TEMP_CLASSES = ['t-cool', 't-warm', 't-hot'];

export function tempClass(c) {
  if (!isNum(c) || c <= 0) return null;
  if (c >= TEMP_HOT) return 't-hot';
  if (c >= TEMP_WARM) return 't-warm';
  return 't-cool';
}

export const SEVERITIES = ['crit', 'warn', 'good', 'info'];
export const SEVERITY_RANK = { crit: 4, warn: 3, good: 2, info: 1 };

// ---------------------------------------------------------------------------------------------
// Confirmation dialog (a modal <dialog>: focus is trapped, Esc cancels). Resolves to true or false.

export function confirmAction({ title, message, confirmLabel = 'Confirm', danger = false }) {
  return new Promise((resolve) => {
    const cancel = h('button', { type: 'button', class: 'btn', text: 'Cancel', value: 'cancel' });
    const ok = h('button', { type: 'button', class: danger ? 'btn btn-danger' : 'btn btn-primary', text: confirmLabel, value: 'ok' });
    const titleId = `dlg-title-${Math.random().toString(36).slice(2)}`;
    const dialog = h('dialog', { class: 'dialog', attrs: { 'aria-labelledby': titleId } },
      h('h2', { id: titleId, text: title }),
      h('p', { text: message }),
      h('div', { class: 'dialog-actions' }, cancel, ok));
    let answered = false;
    const finish = (value) => {
      if (answered) return;
      answered = true;
      if (dialog.open) dialog.close();
      dialog.remove();
      resolve(value);
    };
    cancel.addEventListener('click', () => finish(false));
    ok.addEventListener('click', () => finish(true));
    dialog.addEventListener('close', () => finish(false));
    document.body.append(dialog);
    dialog.showModal();
    cancel.focus();
  });
}

// A short status message in a live region: kind "ok", "error", "busy" or "info"; "ok" fades
// after a few seconds.
export function showStatus(el, kind, text) {
  el.hidden = !text;
  setClass(el, ['st-ok', 'st-error', 'st-busy', 'st-info'], text ? `st-${kind}` : null);
  setText(el, text || '');
  clearTimeout(el._statusTimer);
  if (kind === 'ok' && text) el._statusTimer = setTimeout(() => showStatus(el, 'ok', ''), 6000);
}
