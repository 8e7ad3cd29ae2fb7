// The device page: every reading of one miner, charts over its history, recommendations, events,
// tuning within the safe bounds, presets, pool settings, restart and session reset. Refreshes every
// 5 s in place; fields the user is editing are never overwritten by a refresh.
import {
  h, setText, setClass, bootData, pathSegment, api, post, every, installConnectionBanner, confirmAction, showStatus,
  hashrate, temp, watts, jth, pct, num, difficulty, duration, clockTime, dateTime,
  tempClass, TEMP_CLASSES,
} from './lib.js';
import { createChart, rolling, hashTick, decimalsFor, COLORS } from './charts.js';
import { renderRecommendation } from './recs.js';

const REFRESH_MS = 5000;
const $ = (id) => document.getElementById(id);
const boot = bootData();
const IP = typeof boot.ip === 'string' ? boot.ip : '';
const PRESETS = boot.presets && typeof boot.presets === 'object' ? boot.presets : {};
const BOUNDS = boot.bounds && typeof boot.bounds === 'object' ? boot.bounds : {};


const hasTelemetry = (s) => s && typeof s.metrics === 'object' && s.metrics !== null;
let current = null;
const refresh = { now: () => {} };

// ---------------------------------------------------------------------------------------------
// Readings

const KPIS = [
  ['hash', 'Hashrate'], ['expected', 'Expected'], ['r1m', 'Avg 1m'], ['r5m', 'Avg 5m'], ['r15m', 'Avg 15m'], ['r1h', 'Avg 1h'],
  ['asic', 'ASIC temp'], ['vr', 'VR temp'], ['power', 'Power'], ['jth', 'Efficiency'], ['freq', 'Frequency'], ['cv', 'Core voltage'],
  ['volt', 'Input voltage'], ['fan', 'Fan'], ['shares', 'Shares this session'], ['perMin', 'Shares / min'], ['hw', 'HW error rate'], ['lifetime', 'Lifetime shares'],
  ['best', 'Best difficulty'], ['bestSession', 'Best this session'], ['poolDiff', 'Pool difficulty'], ['uptime', 'Uptime'], ['session', 'Session length'], ['pool', 'Pool'],
];
const kpi = {};

function buildKpis() {
  const dl = $('kpis');
  for (const [key, label] of KPIS) {
    kpi[key] = h('dd', { text: '—' });
    dl.append(h('div', { class: 'kpi', dataset: { kpi: key } }, h('dt', { text: label }), kpi[key]));
  }
}

function setKpi(key, main, sub) {
  const dd = kpi[key];
  if (dd.firstChild && dd.firstChild.nodeType === Node.TEXT_NODE && dd.childNodes.length <= 2) {
    if (dd.firstChild.nodeValue !== main) dd.firstChild.nodeValue = main;
  } else {
    dd.replaceChildren(document.createTextNode(main));
  }
  let small = dd.querySelector('small');
  if (sub) {
    if (!small) {
      small = h('small');
      dd.append(small);
    }
    setText(small, sub);
  } else if (small) {
    small.remove();
  }
}

function renderReadings(s) {
  const m = s.metrics || {};
  const eff = s.efficiency || {};
  const sh = s.shares || {};
  const hw = s.hwErrors || {};
  const roll = s.rolling || {};
  const st = s.stratum || {};
  setKpi('hash', hashrate(m.hashRate), eff.expectedGhs > 0 ? `${pct(eff.actualPctOfExpected)} of expected` : '');
  setKpi('expected', eff.expectedGhs > 0 ? hashrate(eff.expectedGhs) : '—');
  setKpi('r1m', hashrate(roll['1m']));
  setKpi('r5m', hashrate(roll['5m']));
  setKpi('r15m', hashrate(roll['15m']));
  setKpi('r1h', hashrate(roll['1h']));
  setKpi('asic', temp(m.temp));
  setClass(kpi.asic, TEMP_CLASSES, tempClass(m.temp));
  setKpi('vr', temp(m.vrTemp));
  setClass(kpi.vr, TEMP_CLASSES, tempClass(m.vrTemp));
  setKpi('power', watts(m.power));
  setKpi('jth', jth(eff.jPerTh));
  setKpi('freq', typeof m.frequency === 'number' ? `${num(m.frequency)} MHz` : String(m.frequency ?? '—'));
  setKpi('cv', typeof m.coreVoltage === 'number' ? `${num(m.coreVoltage)} mV` : String(m.coreVoltage ?? '—'));
  setKpi('volt', typeof m.voltage === 'number' ? `${num(m.voltage / 1000, 2)} V` : String(m.voltage ?? '—'));
  setKpi('fan', `${num(m.fanSpeed)} rpm`, `${num(m.fanPercent)} % ${m.autofanspeed ? 'auto' : 'manual'}`);
  setKpi('shares', num(sh.sessionAccepted), `${num(sh.sessionRejected)} rejected`);
  setKpi('perMin', num(sh.perMin, 2));
  setKpi('hw', pct(hw.ratePct, 2), `${num(hw.hwErrors)} of ${num((hw.shares || 0) + (hw.hwErrors || 0))}`);
  setClass(kpi.hw, ['t-warm', 't-hot'], hw.ratePct >= 1 ? 't-hot' : hw.ratePct >= 0.5 ? 't-warm' : null);
  setKpi('lifetime', num(sh.lifetimeAccepted), `${num(sh.lifetimeRejected)} rejected`);
  setKpi('best', difficulty(m.bestDiff));
  setKpi('bestSession', difficulty(m.bestSessionDiff));
  setKpi('poolDiff', difficulty(m.poolDifficulty));
  setKpi('uptime', duration(m.uptime));
  setKpi('session', duration(sh.sessionSecs));
  const poolUrl = st.usingFallback ? st.fallbackUrl : st.url;
  const poolPort = st.usingFallback ? st.fallbackPort : st.port;
  setKpi('pool', poolUrl ? `${poolUrl}${poolPort ? `:${poolPort}` : ''}` : (m.stratumUrl || '—'), st.usingFallback ? 'fallback pool' : (st.connectionInfo ? String(st.connectionInfo) : ''));
  $('pool-using-fallback').hidden = !st.usingFallback;
}

function renderHead(s) {
  const full = hasTelemetry(s);
  const label = s.label || s.ip;
  setText($('dev-label'), label);
  document.title = `${label} — Tallyrig`;
  setText($('dev-ip'), s.ip);
  const parts = [];
  if (full) {
    parts.push(String(s.model ?? 'unknown'));
    if (s.version) parts.push(String(s.version));
    if (s.hostname) parts.push(String(s.hostname));
  }
  setText($('dev-ident'), parts.length ? ` · ${parts.join(' · ')}` : '');
  let state = 'Online';
  let cls = 'online';
  if (!s.online) {
    state = !s.lastError && !full ? 'Waiting' : 'Offline';
    cls = state === 'Waiting' ? 'waiting' : 'offline';
  }
  const pill = $('dev-state');
  setText(pill, state);
  setClass(pill, ['pill-online', 'pill-offline', 'pill-waiting'], `pill-${cls}`);
  setClass($('dev-dot'), ['dot-online', 'dot-offline', 'dot-waiting'], `dot-${cls}`);
  let notice = '';
  if (!s.online && s.lastError) notice = `Offline: ${s.lastError}`;
  else if (!s.online && !full) notice = 'Waiting for the first reading from this miner…';
  else if (s.online && !full) notice = 'Online, but no telemetry received yet.';
  const el = $('dev-notice');
  el.hidden = !notice;
  setText(el, notice);
  el.classList.toggle('notice-error', !s.online && !!s.lastError);
  document.body.classList.toggle('severity-crit', s.severity === 'crit');
}

// ---------------------------------------------------------------------------------------------
// Charts

let charts = null;

function buildCharts() {
  charts = {
    hash: createChart($('chart-hash'), {
      series: [
        { label: 'Hashrate', color: COLORS.hash, width: 1.5, fill: 'rgba(61, 220, 132, 0.08)' },
        { label: 'Avg 1m', color: COLORS.avg1, width: 2 },
        { label: 'Avg 5m', color: COLORS.avg5, width: 2 },
        { label: 'Expected', color: '#74857d', width: 1, dash: [6, 4] },
      ],
      format: hashTick,
      unit: 'GH/s',
      height: 220,
    }),
    temp: createChart($('chart-temp'), {
      series: [
        { label: 'ASIC', color: COLORS.asic },
        { label: 'VR', color: COLORS.vr },
      ],
      format: (v, incr) => `${v.toFixed(decimalsFor(incr))}°`,
      unit: '°C',
      height: 180,
    }),
    power: createChart($('chart-power'), {
      series: [{ label: 'Power', color: COLORS.power, fill: 'rgba(90, 169, 255, 0.08)' }],
      format: (v, incr) => `${v.toFixed(decimalsFor(incr))}W`,
      unit: 'W',
      height: 180,
    }),
  };
}

function renderCharts(s) {
  const hist = Array.isArray(s.history) ? s.history.filter((p) => p && typeof p.t === 'number') : [];
  const xs = hist.map((p) => p.t);
  const val = (k) => hist.map((p) => (typeof p[k] === 'number' ? p[k] : null));
  const hs = val('h');
  const expected = s.efficiency && s.efficiency.expectedGhs > 0 ? hist.map(() => s.efficiency.expectedGhs) : hist.map(() => null);
  charts.hash.setData([xs, hs, rolling(hs, 12), rolling(hs, 60), expected]);
  charts.temp.setData([xs, val('asic'), val('vr')]);
  charts.power.setData([xs, val('p')]);
}

// ---------------------------------------------------------------------------------------------
// Recommendations and events

let recsKey = null;

function renderRecs(s) {
  const recs = Array.isArray(s.recommendations) ? s.recommendations : [];
  const key = JSON.stringify(recs);
  if (key === recsKey) return;
  recsKey = key;
  const list = $('recs');
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.recId : null;
  list.replaceChildren(...recs.map((rec) => renderRecommendation(rec, IP, $('recs-status'), () => refresh.now())));
  $('recs-empty').hidden = recs.length > 0;
  if (focused) {
    const again = list.querySelector(`button[data-rec-id="${CSS.escape(focused)}"]`);
    if (again) again.focus();
  }
}

let eventsKey = null;

function renderEvents(s) {
  const events = Array.isArray(s.events) ? s.events : [];
  const key = JSON.stringify(events);
  if (key === eventsKey) return;
  eventsKey = key;
  const list = $('events');
  const scroll = list.scrollTop;
  list.replaceChildren(...events.map((e) => h('li', {},
    h('time', { text: dateTime(e.t), attrs: { datetime: typeof e.t === 'number' ? new Date(e.t * 1000).toISOString() : null } }),
    h('span', { text: e.msg ?? '' }))));
  list.scrollTop = scroll;
  $('events-empty').hidden = events.length > 0;
}

// ---------------------------------------------------------------------------------------------
// Tuning and presets

const TUNE_KEYS = ['frequency', 'coreVoltage', 'fanspeed'];
const UNITS = { frequency: 'MHz', coreVoltage: 'mV', fanspeed: '%' };
const tune = {};
let tuneHoldUntil = 0;   // after an apply, the old readings stay in place until the poller has new ones

function boundsOf(key) {
  const b = BOUNDS[key];
  return Array.isArray(b) && b.length === 2 ? b.map(Number) : null;
}

function checkRange(key) {
  const { input, hint } = tune[key];
  const b = boundsOf(key);
  const text = input.value.trim();
  const v = Number(text);
  const bad = text !== '' && b && (!Number.isFinite(v) || v < b[0] || v > b[1]);
  input.setAttribute('aria-invalid', bad ? 'true' : 'false');
  if (b) setText(hint, bad ? `Outside the safe range ${b[0]}–${b[1]} ${UNITS[key]}` : `Safe range ${b[0]}–${b[1]} ${UNITS[key]}`);
  hint.classList.toggle('t-hot', !!bad);
}

function initTuning() {
  for (const key of TUNE_KEYS) {
    const input = $(`tune-${key}`);
    const range = $(`tune-${key}-range`);
    const hint = $(`tune-${key}-hint`);
    const b = boundsOf(key);
    if (b) {
      for (const el of [input, range]) {
        el.min = String(b[0]);
        el.max = String(b[1]);
      }
    }
    range.step = key === 'fanspeed' ? '1' : '5';
    input.step = '1';
    tune[key] = { input, range, hint, dirty: false };
    input.addEventListener('input', () => {
      tune[key].dirty = true;
      if (input.value !== '') range.value = input.value;
      checkRange(key);
    });
    range.addEventListener('input', () => {
      tune[key].dirty = true;
      input.value = range.value;
      checkRange(key);
    });
    checkRange(key);
  }
  const auto = $('tune-autofan');
  tune.autofan = { input: auto, dirty: false };
  auto.addEventListener('change', () => {
    tune.autofan.dirty = true;
    syncFanEnabled();
  });
  $('tune-revert').addEventListener('click', () => {
    for (const key of [...TUNE_KEYS, 'autofan']) tune[key].dirty = false;
    tuneHoldUntil = 0;
    if (current) fillTuning(current);
    showStatus($('tune-status'), 'ok', '');
  });
  $('tune-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const body = { ip: IP };
    for (const key of ['frequency', 'coreVoltage']) {
      const { input, dirty } = tune[key];
      if (dirty && input.value.trim() !== '') body[key] = Number(input.value);
    }
    const autoOn = tune.autofan.input.checked;
    if (tune.autofan.dirty) body.autofanspeed = autoOn ? 1 : 0;
    if (!autoOn && tune.fanspeed.dirty && tune.fanspeed.input.value.trim() !== '') {
      body.fanspeed = Number(tune.fanspeed.input.value);
      body.autofanspeed = 0;   // a manual speed only holds with automatic control off
    }
    const status = $('tune-status');
    if (Object.keys(body).length === 1) {
      showStatus(status, 'error', 'Nothing changed: adjust a setting first.');
      return;
    }
    const button = $('tune-apply');
    button.disabled = true;
    showStatus(status, 'busy', 'Applying…');
    const res = await post('/api/devices/tune', body);
    button.disabled = false;
    if (!res.ok) {
      showStatus(status, 'error', res.error);
      return;
    }
    const applied = res.body && res.body.applied ? Object.entries(res.body.applied).map(([k, v]) => `${k}=${v}`).join(', ') : '';
    showStatus(status, 'ok', `Applied ${applied}. New readings arrive with the next poll.`);
    for (const key of [...TUNE_KEYS, 'autofan']) tune[key].dirty = false;
    tuneHoldUntil = Date.now() + 12000;
    refresh.now();
  });
}

function syncFanEnabled() {
  const auto = tune.autofan.input.checked;
  tune.fanspeed.input.disabled = auto;
  tune.fanspeed.range.disabled = auto;
}

// Puts the miner's current settings into the fields the user is not editing.
function fillTuning(s) {
  if (Date.now() < tuneHoldUntil) return;
  const m = s.metrics || {};
  const values = { frequency: m.frequency, coreVoltage: m.coreVoltage, fanspeed: m.fanPercent };
  for (const key of TUNE_KEYS) {
    const t = tune[key];
    if (t.dirty || document.activeElement === t.input) continue;
    const v = values[key];
    const text = typeof v === 'number' && (v !== 0 || key === 'fanspeed') ? String(v) : '';
    if (t.input.value !== text) t.input.value = text;
    if (text !== '') t.range.value = text;
    checkRange(key);
  }
  if (!tune.autofan.dirty) tune.autofan.input.checked = !!m.autofanspeed;
  syncFanEnabled();
}

function initPresets() {
  const box = $('presets');
  for (const [key, p] of Object.entries(PRESETS)) {
    if (!p || typeof p !== 'object') continue;
    const risky = key === 'max';
    const btn = h('button', { type: 'button', class: `btn preset${risky ? ' preset-risky' : ''}`, dataset: { preset: key } },
      h('span', { text: String(p.label ?? key) }),
      h('small', { text: `${p.frequency} MHz · ${p.coreVoltage} mV` }));
    btn.addEventListener('click', async () => {
      const label = String(p.label ?? key);
      if (risky) {
        const yes = await confirmAction({
          title: `Apply ${label}?`,
          message: `${p.frequency} MHz at ${p.coreVoltage} mV runs the chip and its voltage regulator hot. Watch the VR temperature after applying it.`,
          confirmLabel: `Apply ${label}`,
          danger: true,
        });
        if (!yes) return;
      }
      const status = $('preset-status');
      btn.disabled = true;
      showStatus(status, 'busy', `Applying ${label}…`);
      const res = await post('/api/devices/preset', { ip: IP, preset: key });
      btn.disabled = false;
      if (!res.ok) {
        showStatus(status, 'error', res.error);
        return;
      }
      showStatus(status, 'ok', `Preset ${res.body && res.body.preset ? res.body.preset : label} applied.`);
      for (const k of ['frequency', 'coreVoltage']) tune[k].dirty = false;
      tuneHoldUntil = 0;
      refresh.now();
    });
    box.append(btn);
  }
}

function markPreset(s) {
  const m = s.metrics || {};
  for (const btn of $('presets').querySelectorAll('button[data-preset]')) {
    const p = PRESETS[btn.dataset.preset];
    const active = !!p && m.frequency === p.frequency && m.coreVoltage === p.coreVoltage;
    btn.setAttribute('aria-pressed', active ? 'true' : 'false');
    btn.classList.toggle('btn-current', active);
  }
}

// ---------------------------------------------------------------------------------------------
// Pools

// [request key, summary key, kind, label]
const POOL_FIELDS = [
  ['URL', 'url', 'text', 'URL'],
  ['Port', 'port', 'port', 'Port'],
  ['User', 'user', 'text', 'User'],
  ['Password', null, 'password', 'Password'],
  ['TLS', 'tls', 'flag', 'TLS'],
  ['SuggestedDifficulty', 'suggestedDifficulty', 'int', 'Suggested difficulty'],
];
const pool = {};   // request key -> {input, kind, source, dirty}

function poolKey(prefix, name) {
  return prefix ? `fallbackStratum${name}` : `stratum${name}`;
}

function summaryKey(prefix, key) {
  return prefix ? `fallback${key[0].toUpperCase()}${key.slice(1)}` : key;
}

function initPool() {
  const grid = $('pool-grid');
  for (const [prefix, title] of [['', 'Primary pool'], ['fallback', 'Fallback pool']]) {
    const set = h('fieldset', {}, h('legend', { text: title }));
    const field = (name, kind, label) => {
      const key = poolKey(prefix, name);
      const id = `pool-${key}`;
      let input;
      if (kind === 'flag') {
        input = h('input', { type: 'checkbox', id, name: key });
        pool[key] = { input, kind, dirty: false };
        input.addEventListener('change', () => { pool[key].dirty = true; });
        return h('label', { class: 'check' }, input, `Use TLS`);
      }
      input = h('input', {
        id, name: key,
        type: kind === 'password' ? 'password' : kind === 'text' ? 'text' : 'number',
        attrs: {
          autocomplete: kind === 'password' ? 'new-password' : 'off',
          spellcheck: 'false',
          min: kind === 'port' ? 1 : null,
          max: kind === 'port' ? 65535 : null,
          step: kind === 'port' || kind === 'int' ? 1 : null,
          placeholder: kind === 'password' ? 'unchanged' : kind === 'text' && name === 'URL' ? 'pool.example.com' : null,
        },
      });
      pool[key] = { input, kind, dirty: false };
      input.addEventListener('input', () => { pool[key].dirty = true; });
      return h('div', { class: 'field' }, h('label', { htmlFor: id, text: label }), input);
    };
    set.append(
      h('div', { class: 'pool-row' }, field('URL', 'text', 'URL'), field('Port', 'port', 'Port')),
      field('User', 'text', 'User'),
      field('Password', 'password', 'Password (left empty: unchanged)'),
      h('div', { class: 'pool-row' }, field('SuggestedDifficulty', 'int', 'Suggested difficulty'), h('div', { class: 'field pool-tls' }, h('span', { class: 'visually-hidden', text: 'TLS' }), field('TLS', 'flag', 'TLS'))),
    );
    grid.append(set);
  }
  $('pool-form').addEventListener('submit', savePool);
}

// Prefills the pool fields from what the miner reports, except those being edited. The password
// is never shown: the miner does not report it.
function fillPool(s) {
  const st = s.stratum || {};
  for (const prefix of ['', 'fallback']) {
    for (const [name, sKey, kind] of POOL_FIELDS) {
      const key = poolKey(prefix, name);
      const f = pool[key];
      if (!sKey || f.dirty || document.activeElement === f.input) continue;
      const v = st[summaryKey(prefix, sKey)];
      if (kind === 'flag') {
        f.input.checked = !!v && v !== 0;
        continue;
      }
      let text = v === null || v === undefined ? '' : String(v);
      if (kind === 'port' && !(Number(v) > 0)) text = '';
      if (f.input.value !== text) f.input.value = text;
    }
  }
}

async function savePool(e) {
  e.preventDefault();
  const body = { ip: IP };
  for (const [key, f] of Object.entries(pool)) {
    if (f.kind === 'password') {
      if (f.input.value !== '') body[key] = f.input.value;   // an empty password keeps the stored one
      continue;
    }
    if (!f.dirty) continue;
    if (f.kind === 'flag') body[key] = f.input.checked ? 1 : 0;
    else if (f.input.value.trim() !== '') body[key] = f.kind === 'text' ? f.input.value : Number(f.input.value);
  }
  const status = $('pool-status');
  if (Object.keys(body).length === 1) {
    showStatus(status, 'error', 'Nothing changed: edit a pool field first.');
    return;
  }
  const restart = $('pool-restart').checked;
  if (restart) body.restart = true;
  const button = $('pool-save');
  button.disabled = true;
  showStatus(status, 'busy', restart ? 'Saving and restarting…' : 'Saving…');
  const res = await post('/api/devices/pool', body);
  button.disabled = false;
  if (!res.ok) {
    showStatus(status, 'error', res.error);
    return;
  }
  for (const f of Object.values(pool)) {
    f.dirty = false;
    if (f.kind === 'password') f.input.value = '';
  }
  const r = res.body || {};
  const applied = Array.isArray(r.applied) && r.applied.length ? ` (${r.applied.join(', ')})` : '';
  if (typeof r.restartError === 'string') {
    showStatus(status, 'error', `Saved${applied}, but the restart failed: ${r.restartError}`);
  } else {
    showStatus(status, 'ok', `Saved${applied}.${r.restarted ? ' The miner is restarting.' : ' The miner uses the new pools after its next restart.'}`);
  }
  refresh.now();
}

// ---------------------------------------------------------------------------------------------
// Restart and session reset

function initControls() {
  $('restart').addEventListener('click', async () => {
    const label = current ? current.label || IP : IP;
    const yes = await confirmAction({
      title: `Restart ${label}?`,
      message: 'The miner stops hashing for a short while and its share counters start again.',
      confirmLabel: 'Restart',
      danger: true,
    });
    if (!yes) return;
    const status = $('head-status');
    showStatus(status, 'busy', 'Sending restart…');
    const res = await post('/api/devices/restart', { ip: IP });
    showStatus(status, res.ok ? 'ok' : 'error', res.ok ? 'Restart sent.' : res.error);
    refresh.now();
  });
  $('reset-session').addEventListener('click', async () => {
    const status = $('head-status');
    const res = await post('/api/devices/reset_session', { ip: IP });
    showStatus(status, res.ok ? 'ok' : 'error', res.ok ? 'Benchmark session reset: the history starts again.' : res.error);
    refresh.now();
  });
}

// ---------------------------------------------------------------------------------------------

function render(s) {
  current = s;
  $('not-found').hidden = true;
  $('device-body').hidden = false;
  renderHead(s);
  const full = hasTelemetry(s);
  for (const el of $('kpis').children) el.classList.toggle('is-stale', !full);
  if (full) {
    renderReadings(s);
    fillTuning(s);
    fillPool(s);
    markPreset(s);
  }
  renderCharts(s);
  renderRecs(s);
  renderEvents(s);
}

async function tick() {
  const res = await api('GET', `/api/device/${pathSegment(IP)}`, undefined, { timeoutMs: 8000 });
  if (res.status === 404) {
    $('not-found').hidden = false;
    $('device-body').hidden = true;
    setText($('dev-state'), 'Not in fleet');
    return;
  }
  if (!res.ok || !res.body || typeof res.body !== 'object') return;
  render(res.body);
  setText($('updated'), `Updated ${clockTime(Date.now() / 1000)}`);
}

function init() {
  installConnectionBanner();
  buildKpis();
  buildCharts();
  initTuning();
  initPresets();
  initPool();
  initControls();
  const loop = every(REFRESH_MS, tick);
  refresh.now = loop.now;
}

init();
