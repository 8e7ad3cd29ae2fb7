// The fleet dashboard: fleet totals and hashrate chart, one card per miner, adding miners by
// address or by scanning the LAN. Refreshes every 5 s in place: cards are built once per miner
// and updated field by field, so focus, typed text and scroll position survive a refresh.
import {
  h, setText, setClass, pathSegment, api, post, every, installConnectionBanner, confirmAction, showStatus,
  hashrate, temp, watts, jth, pct, num, difficulty, difficultyValue, duration, clockTime,
  tempClass, TEMP_CLASSES, SEVERITIES,
} from './lib.js';
import { createChart, hashTick, COLORS } from './charts.js';
import { renderRecommendation } from './recs.js';
import { fleetSeries, subnetFromHost, arrangeDevices } from './fleet.js';

const REFRESH_MS = 5000;
const STORE_KEY = 'tallyrig.dashboard';

const $ = (id) => document.getElementById(id);

let devices = [];          // the last answer of /api/devices
const cards = new Map();   // ip -> Card
let fleetChart = null;
let pollInterval = 5;      // seconds, from /api/config; used to line up the devices' samples

const prefs = loadPrefs();

function loadPrefs() {
  try {
    return { sort: 'fleet', filter: 'all', ...JSON.parse(localStorage.getItem(STORE_KEY) || '{}') };
  } catch {
    return { sort: 'fleet', filter: 'all' };
  }
}

function savePrefs() {
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify(prefs));
  } catch {
    /* private mode: keep them for this page only */
  }
}

const hasTelemetry = (s) => s && typeof s.metrics === 'object' && s.metrics !== null;

// ---------------------------------------------------------------------------------------------
// One miner's card

class Card {
  constructor(ip) {
    this.ip = ip;
    this.editing = false;
    this.recsKey = null;
    const r = {};
    this.r = r;

    r.dot = h('span', { class: 'dot', attrs: { 'aria-hidden': 'true' } });
    r.label = h('h3', { class: 'card-label' });
    r.renameBtn = h('button', { type: 'button', class: 'btn btn-small btn-ghost', text: 'Rename', on: { click: () => this.startRename() } });
    r.titleRow = h('div', { class: 'card-title' }, r.dot, r.label, r.renameBtn);
    r.state = h('span', { class: 'pill' });
    r.head = h('div', { class: 'card-head' }, r.titleRow, r.state);
    r.address = h('span', { class: 'mono' });
    r.model = h('span');
    r.ident = h('p', { class: 'card-ident' }, r.address, r.model);
    r.notice = h('p', { class: 'card-notice', hidden: true });

    r.hash = h('span', { class: 'big' });
    r.expected = h('span', { class: 'muted' });
    r.rolling = {};
    const rollingItems = ['1m', '5m', '15m', '1h'].map((w) => {
      r.rolling[w] = h('span', { class: 'mono' });
      return h('span', { class: 'roll' }, h('span', { class: 'roll-name', text: w }), r.rolling[w]);
    });
    r.hashBlock = h('div', { class: 'card-hash' },
      h('div', { class: 'hash-now' }, r.hash, r.expected),
      h('div', { class: 'rolling', attrs: { 'aria-label': 'Rolling hashrate averages' } }, rollingItems));

    const metric = (name, label) => {
      r[name] = h('dd');
      return h('div', { class: 'metric' }, h('dt', { text: label }), r[name]);
    };
    r.metrics = h('dl', { class: 'metrics' },
      metric('asic', 'ASIC'), metric('vr', 'VR'), metric('power', 'Power'),
      metric('jth', 'Efficiency'), metric('shares', 'Shares (session)'), metric('hw', 'HW errors'),
      metric('best', 'Best diff'), metric('uptime', 'Uptime'), metric('fan', 'Fan'));

    r.recs = h('ul', { class: 'recs', attrs: { 'aria-label': 'Recommendations' } });
    r.status = h('p', { class: 'status', attrs: { role: 'status', 'aria-live': 'polite' }, hidden: true });
    r.link = h('a', { class: 'btn btn-small', href: `/device/${pathSegment(ip)}` }, 'Details');
    r.removeBtn = h('button', { type: 'button', class: 'btn btn-small btn-ghost btn-danger-text', text: 'Remove', on: { click: () => this.remove() } });
    r.foot = h('div', { class: 'card-foot' }, r.link, r.removeBtn);

    this.root = h('article', { class: 'card', dataset: { ip } },
      r.head, r.ident, r.notice, r.hashBlock, r.metrics, r.recs, r.status, r.foot);
  }

  update(s) {
    const r = this.r;
    this.summary = s;
    const full = hasTelemetry(s);
    const label = s.label || s.ip;
    if (!this.editing) setText(r.label, label);
    r.renameBtn.setAttribute('aria-label', `Rename ${label}`);
    r.link.setAttribute('aria-label', `Details of ${label}`);
    r.removeBtn.setAttribute('aria-label', `Remove ${label}`);

    setClass(this.root, SEVERITIES.map((x) => `sev-${x}`), s.severity ? `sev-${s.severity}` : null);
    this.root.dataset.severity = s.severity || '';
    this.root.classList.toggle('is-offline', !s.online);
    this.root.classList.toggle('is-waiting', !full);

    let stateText;
    let stateClass;
    if (s.online) {
      stateText = 'Online';
      stateClass = 'pill-online';
    } else if (!s.lastError && !full) {
      stateText = 'Waiting';
      stateClass = 'pill-waiting';
    } else {
      stateText = 'Offline';
      stateClass = 'pill-offline';
    }
    setText(r.state, stateText);
    setClass(r.state, ['pill-online', 'pill-offline', 'pill-waiting'], stateClass);
    setClass(r.dot, ['dot-online', 'dot-offline', 'dot-waiting'], stateClass.replace('pill', 'dot'));

    setText(r.address, s.ip);
    setText(r.model, full ? ` · ${s.model ?? 'unknown'}${s.version ? ` · ${s.version}` : ''}` : '');

    let notice = '';
    if (!s.online && s.lastError) notice = `Offline: ${s.lastError}`;
    else if (!s.online && !full) notice = 'Waiting for the first reading…';
    else if (s.online && !full) notice = 'Online — no telemetry received yet.';
    r.notice.hidden = !notice;
    setText(r.notice, notice);
    r.notice.classList.toggle('notice-error', !s.online && !!s.lastError);

    r.hashBlock.hidden = !full;
    r.metrics.hidden = !full;
    if (full) this.updateMetrics(s);

    this.updateRecs(s.recommendations || []);
  }

  updateMetrics(s) {
    const r = this.r;
    const m = s.metrics || {};
    const eff = s.efficiency || {};
    const sh = s.shares || {};
    const hw = s.hwErrors || {};
    setText(r.hash, hashrate(m.hashRate));
    setText(r.expected, eff.expectedGhs > 0 ? `${pct(eff.actualPctOfExpected)} of expected` : '');
    setClass(r.expected, ['below'], eff.expectedGhs > 0 && eff.actualPctOfExpected < 85 ? 'below' : null);
    for (const w of ['1m', '5m', '15m', '1h']) setText(r.rolling[w], hashrate((s.rolling || {})[w]));
    setText(r.asic, temp(m.temp));
    setClass(r.asic, TEMP_CLASSES, tempClass(m.temp));
    setText(r.vr, temp(m.vrTemp));
    setClass(r.vr, TEMP_CLASSES, tempClass(m.vrTemp));
    setText(r.power, watts(m.power));
    setText(r.jth, jth(eff.jPerTh));
    setText(r.shares, `${num(sh.sessionAccepted)} ✓ / ${num(sh.sessionRejected)} ✗`);
    setText(r.hw, pct(hw.ratePct, 2));
    setClass(r.hw, ['t-warm', 't-hot'], hw.ratePct >= 1 ? 't-hot' : hw.ratePct >= 0.5 ? 't-warm' : null);
    setText(r.best, difficulty(m.bestDiff));
    setText(r.uptime, duration(m.uptime));
    const auto = m.autofanspeed ? ' auto' : '';
    setText(r.fan, `${num(m.fanSpeed)} rpm · ${num(m.fanPercent)} %${auto}`);
  }

  updateRecs(recs) {
    const key = JSON.stringify(recs);
    if (key === this.recsKey) return;
    this.recsKey = key;
    const focused = this.r.recs.contains(document.activeElement) ? document.activeElement.dataset.recId : null;
    const items = recs.map((rec) => renderRecommendation(rec, this.ip, this.r.status, () => refresh.now()));
    this.r.recs.replaceChildren(...items);
    this.r.recs.hidden = items.length === 0;
    if (focused) {
      const again = this.r.recs.querySelector(`button[data-rec-id="${CSS.escape(focused)}"]`);
      if (again) again.focus();
    }
  }

  startRename() {
    if (this.editing) return;
    this.editing = true;
    const r = this.r;
    const input = h('input', { value: this.summary ? this.summary.label || '' : '', attrs: { 'aria-label': 'New label' } });
    const save = h('button', { type: 'submit', class: 'btn btn-small btn-primary', text: 'Save' });
    const cancel = h('button', { type: 'button', class: 'btn btn-small', text: 'Cancel' });
    const form = h('form', { class: 'rename-form' }, input, save, cancel);
    const finish = () => {
      this.editing = false;
      form.replaceWith(r.titleRow);
      if (this.summary) this.update(this.summary);
      r.renameBtn.focus();
    };
    cancel.addEventListener('click', finish);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        finish();
      }
    });
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      save.disabled = true;
      const res = await post('/api/devices/rename', { ip: this.ip, label: input.value });
      save.disabled = false;
      if (!res.ok) {
        showStatus(r.status, 'error', res.error);
        input.focus();
        return;
      }
      if (this.summary) this.summary.label = input.value.trim();
      showStatus(r.status, 'ok', 'Renamed');
      finish();
      refresh.now();
    });
    r.titleRow.replaceWith(form);
    input.focus();
    input.select();
  }

  async remove() {
    const label = this.summary ? this.summary.label || this.ip : this.ip;
    const yes = await confirmAction({
      title: `Remove ${label}?`,
      message: `${label} (${this.ip}) will no longer be watched. Its history and events are discarded. The miner itself is not changed.`,
      confirmLabel: 'Remove',
      danger: true,
    });
    if (!yes) return;
    const res = await post('/api/devices/remove', { ip: this.ip });
    if (!res.ok) {
      showStatus(this.r.status, 'error', res.error);
      return;
    }
    this.root.remove();
    cards.delete(this.ip);
    devices = devices.filter((d) => d.ip !== this.ip);
    render();
    refresh.now();
  }
}

// ---------------------------------------------------------------------------------------------
// Fleet totals and chart

function renderTotals() {
  const online = devices.filter((d) => d.online).length;
  setText($('total-online'), devices.length ? `${online} / ${devices.length}` : '0');
  let hash = 0;
  let power = 0;
  let best = null;
  let bestValue = -Infinity;
  for (const d of devices) {
    if (!hasTelemetry(d)) continue;
    if (d.online) {
      hash += Number(d.metrics.hashRate) || 0;
      power += Number(d.metrics.power) || 0;
    }
    const v = difficultyValue(d.metrics.bestDiff);
    if (Number.isFinite(v) && v > bestValue) {
      bestValue = v;
      best = d.metrics.bestDiff;
    }
  }
  setText($('total-hashrate'), hashrate(hash));
  setText($('total-power'), watts(power));
  setText($('total-jth'), hash > 0 ? jth(power / (hash / 1000)) : '—');
  setText($('total-best'), best === null || bestValue <= 0 ? '—' : difficulty(best));
}

function renderFleetChart() {
  if (!fleetChart) {
    fleetChart = createChart($('fleet-chart'), {
      series: [{ label: 'Fleet', color: COLORS.hash, fill: 'rgba(61, 220, 132, 0.12)' }],
      format: hashTick,
      unit: 'GH/s',
      height: 170,
    });
  }
  fleetChart.setData(fleetSeries(devices, pollInterval));
}

// ---------------------------------------------------------------------------------------------
// Card list

function render() {
  const seen = new Set();
  for (const d of devices) {
    seen.add(d.ip);
    let card = cards.get(d.ip);
    if (!card) {
      card = new Card(d.ip);
      cards.set(d.ip, card);
    }
    card.update(d);
  }
  for (const [ip, card] of cards) {
    if (!seen.has(ip)) {
      card.root.remove();
      cards.delete(ip);
    }
  }

  const list = arrangeDevices(devices, prefs.sort, prefs.filter);

  const container = $('devices');
  const wanted = list.map((d) => cards.get(d.ip).root);
  const current = [...container.children];
  const same = wanted.length === current.length && wanted.every((el, i) => el === current[i]);
  if (!same) {
    // Moving a node that holds the focus would blur it: only move what is out of place.
    wanted.forEach((el, i) => {
      if (container.children[i] !== el) container.insertBefore(el, container.children[i] || null);
    });
    for (const el of [...container.children].slice(wanted.length)) el.remove();
  }

  const empty = $('empty');
  if (devices.length === 0) {
    empty.hidden = false;
    setText(empty, 'No miners yet. Add one by its address, or scan your network to find them.');
  } else if (list.length === 0) {
    empty.hidden = false;
    setText(empty, prefs.filter === 'offline' ? 'All miners are online.' : 'No miner is online.');
  } else {
    empty.hidden = true;
  }
  renderTotals();
  renderFleetChart();
  markScanHits();
}

async function tick() {
  const res = await api('GET', '/api/devices', undefined, { timeoutMs: 8000 });
  if (!res.ok || !Array.isArray(res.body)) return;
  devices = res.body;
  render();
  setText($('updated'), `Updated ${clockTime(Date.now() / 1000)}`);
  if (!addPanelTouched && devices.length === 0) setAddPanel(true);
}

const refresh = { now: () => {} };

// ---------------------------------------------------------------------------------------------
// Adding miners: by address, or from a scan of the LAN

let addPanelTouched = false;

function setAddPanel(open) {
  $('add-panel').hidden = !open;
  $('toggle-add').setAttribute('aria-expanded', String(open));
  if (open) detectSubnet();
}

function initAddForm() {
  $('toggle-add').addEventListener('click', () => {
    addPanelTouched = true;
    const open = $('add-panel').hidden;
    setAddPanel(open);
    if (open) $('add-ip').focus();
  });
  $('add-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const ip = $('add-ip').value;
    const label = $('add-label').value;
    const status = $('add-status');
    const button = $('add-submit');
    button.disabled = true;
    showStatus(status, 'busy', `Contacting ${ip.trim() || 'the miner'}…`);
    const res = await post('/api/devices/add', { ip, label });
    button.disabled = false;
    if (!res.ok) {
      showStatus(status, 'error', res.error);
      $('add-ip').focus();
      return;
    }
    const model = res.body && res.body.model ? ` (${res.body.model})` : '';
    showStatus(status, 'ok', `Added ${res.body ? res.body.label : ip}${model}`);
    $('add-ip').value = '';
    $('add-label').value = '';
    refresh.now();
  });
}

let subnetKnown = null;

async function detectSubnet() {
  if (subnetKnown !== null) return;
  const own = subnetFromHost(location.hostname);
  if (own) {
    subnetKnown = own;
    setText($('scan-subnet'), own);
    return;
  }
  const res = await api('GET', '/api/lan-info');
  if (!res.ok || !res.body) {
    setText($('scan-subnet'), 'unknown');
    return;
  }
  subnetKnown = res.body.subnet || '';
  setText($('scan-subnet'), res.body.subnet || `none found${res.body.lan_ip ? ` (this machine is ${res.body.lan_ip})` : ''}`);
}

const SCAN_EXPECTED_S = 6;

function initScan() {
  const start = $('scan-start');
  start.addEventListener('click', async () => {
    const status = $('scan-status');
    const progress = $('scan-progress');
    const bar = $('scan-bar');
    const text = $('scan-progress-text');
    start.disabled = true;
    showStatus(status, 'ok', '');
    progress.hidden = false;
    const began = performance.now();
    const subnet = subnetKnown || 'your network';
    const update = () => {
      const secs = (performance.now() - began) / 1000;
      // Up to ~6 s for a full /24: fill towards 95 % and wait there for the answer.
      const share = Math.min(95, (secs / SCAN_EXPECTED_S) * 95);
      bar.firstElementChild.style.width = `${share}%`;
      bar.setAttribute('aria-valuenow', String(Math.round(share)));
      setText(text, `Scanning ${subnet}… ${Math.floor(secs)} s`);
    };
    update();
    const timer = setInterval(update, 250);
    const res = await api('POST', '/api/scan', undefined, { timeoutMs: 30000 });
    clearInterval(timer);
    progress.hidden = true;
    start.disabled = false;
    if (!res.ok) {
      showStatus(status, 'error', res.error);
      $('scan-results-wrap').hidden = true;
      return;
    }
    const report = res.body || {};
    const found = Array.isArray(report.found) ? report.found : [];
    const skipped = report.skipped_existing ? `, ${report.skipped_existing} already configured` : '';
    showStatus(status, 'info', `Found ${found.length} miner${found.length === 1 ? '' : 's'} on ${report.subnet || subnet} (${num(report.scanned)} addresses probed${skipped}).`);
    renderScanHits(found);
  });
}

function renderScanHits(found) {
  const body = $('scan-results');
  const rows = found.map((hit) => {
    const ip = String(hit.ip);
    const add = h('button', { type: 'button', class: 'btn btn-small btn-primary', text: 'Add', dataset: { ip }, attrs: { 'aria-label': `Add ${ip}` } });
    const rowStatus = h('span', { class: 'row-status', attrs: { role: 'status' } });
    add.addEventListener('click', async () => {
      add.disabled = true;
      setText(rowStatus, 'Adding…');
      const res = await post('/api/devices/add', { ip });
      if (!res.ok) {
        add.disabled = false;
        setText(rowStatus, res.error);
        rowStatus.className = 'row-status st-error';
        return;
      }
      setText(rowStatus, '');
      setText(add, 'Added');
      refresh.now();
    });
    const text = (v) => (v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));
    return h('tr', {},
      h('td', { class: 'mono', text: ip }),
      h('td', { text: text(hit.hostname) }),
      h('td', { text: text(hit.model) }),
      h('td', { text: text(hit.version) }),
      h('td', { class: 'num', text: hashrate(hit.hashRate) }),
      h('td', {}, add, rowStatus));
  });
  body.replaceChildren(...rows);
  $('scan-results-wrap').hidden = rows.length === 0;
  markScanHits();
}

// Addresses already in the fleet cannot be added again.
function markScanHits() {
  const inFleet = new Set(devices.map((d) => d.ip));
  for (const btn of document.querySelectorAll('#scan-results button[data-ip]')) {
    const present = inFleet.has(btn.dataset.ip);
    if (present) {
      btn.disabled = true;
      if (btn.textContent === 'Add') setText(btn, 'In fleet');
    }
  }
}

// ---------------------------------------------------------------------------------------------

async function loadPollInterval() {
  const res = await api('GET', '/api/config');
  if (res.ok && res.body && Number(res.body.poll_interval) > 0) pollInterval = Number(res.body.poll_interval);
}

function init() {
  installConnectionBanner();
  const sort = $('sort');
  const filter = $('filter');
  sort.value = prefs.sort;
  filter.value = prefs.filter;
  if (sort.value !== prefs.sort) prefs.sort = sort.value = 'fleet';
  if (filter.value !== prefs.filter) prefs.filter = filter.value = 'all';
  sort.addEventListener('change', () => {
    prefs.sort = sort.value;
    savePrefs();
    render();
  });
  filter.addEventListener('change', () => {
    prefs.filter = filter.value;
    savePrefs();
    render();
  });
  initAddForm();
  initScan();
  loadPollInterval();
  const loop = every(REFRESH_MS, tick);
  refresh.now = loop.now;
}

init();
