// A stand-in for the service while working on the pages: renders the two templates the way the
// service does, serves static/, and answers the JSON API with sample devices whose telemetry moves.
// Development aid only (the browser tests run against the real binary):
//   node tests/browser/mock-server.mjs [port]      then open http://127.0.0.1:<port>/
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export const PRESETS = {
  stock: { frequency: 525, coreVoltage: 1150, label: 'Stock' },
  mild: { frequency: 550, coreVoltage: 1170, label: 'Mild OC' },
  balanced: { frequency: 575, coreVoltage: 1185, label: 'Balanced' },
  aggressive: { frequency: 600, coreVoltage: 1200, label: 'Aggressive' },
  max: { frequency: 625, coreVoltage: 1225, label: 'Max (risky)' },
};
export const BOUNDS = { frequency: [400, 700], coreVoltage: [1000, 1300], fanspeed: [0, 100] };

const escapeHtml = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
const scriptJson = (v) => JSON.stringify(v).replace(/[<>&\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);

export function renderTemplate(name, params) {
  const text = fs.readFileSync(path.join(ROOT, 'templates', name), 'utf8');
  return text
    .replace(/\{\{\{\s*(\w+)\s*\}\}\}/g, (m, key) => (params[key] ?? ''))
    .replace(/\{\{\s*(\w+)\s*\}\}/g, (m, key) => escapeHtml(params[key] ?? ''));
}

const PROFILES = [
  { label: 'Living room', model: 'BM1370', version: 'v2.15.0', freq: 525, volt: 1150, asic: 58, vr: 52, hash: 1190, power: 18.4, recs: 'good' },
  { label: 'Garage', model: 'BM1366', version: 'v2.14.1', freq: 575, volt: 1200, asic: 63, vr: 86, hash: 1290, power: 21.2, recs: 'vr' },
  { label: 'Office shelf', model: 'BM1370', version: 'v2.15.0', freq: 550, volt: 1170, asic: 57, vr: 54, hash: 1240, power: 19.1, recs: 'hw' },
  { label: 'Attic <img src=x onerror=alert(1)>', model: 'BM1368', version: 'v2.10.0', freq: 525, volt: 1150, asic: 70, vr: 60, hash: 1160, power: 18.0, recs: 'hot', manual: true },
  { label: 'Basement', model: 'BM1366', version: 'v2.15.0', freq: 525, volt: 1150, asic: 55, vr: 50, hash: 840, power: 17.6, recs: 'below' },
  { label: 'Kitchen', model: 'BM1370', version: 'v2.15.0', freq: 500, volt: 1130, asic: 52, vr: 49, hash: 1130, power: 16.2, recs: 'warm' },
  { label: 'Bedroom', offline: 'timed out after 3 s' },
  { label: 'New one', waiting: true },
];

const RECS = {
  good: [{ id: 'push_freq', severity: 'good', title: 'Stable for 15m+ with headroom', body: 'Errors <0.1%, temps healthy. Try 550 MHz to push for more hashrate.', action: { type: 'tune', params: { frequency: 550 }, label: 'try 550MHz' } },
    { id: 'great_eff', severity: 'good', title: 'Excellent efficiency — 15.46 J/TH', body: 'This is a solid operating point. Pushing harder may improve hashrate but cost efficiency.' }],
  vr: [{ id: 'vr_critical', severity: 'crit', title: 'VR temp 86°C — danger zone', body: 'VR is the part that kills boards. Drop core voltage to 1185 mV and check airflow.', action: { type: 'tune', params: { coreVoltage: 1185 }, label: 'set 1185mV' } },
    { id: 'hash_dropping', severity: 'warn', title: '5m avg (1201) trailing 15m avg (1322)', body: 'Hashrate destabilized recently. Reset the benchmark to re-baseline cleanly, or back off frequency 25 MHz.', action: { type: 'reset_session', label: 'reset benchmark' } }],
  hw: [{ id: 'hw_high', severity: 'crit', title: 'HW error rate 6.52% — chip unstable', body: 'Errors above 1% mean the chip is fighting the settings. Drop core voltage to 1160 mV.', action: { type: 'tune', params: { coreVoltage: 1160 }, label: 'set 1160mV' } }],
  hot: [{ id: 'asic_hot_manual', severity: 'warn', title: 'ASIC at 70°C — hot', body: 'Switch fan to auto, or bump fan speed up.', action: { type: 'tune', params: { autofanspeed: 1 }, label: 'enable auto-fan' } }],
  below: [{ id: 'below_expected', severity: 'info', title: 'Hashrate at 70% of expected', body: 'Could be silicon lottery, or chip is throttling on errors. Check HW error rate; if 0, this is just chip variance.' }],
  warm: [{ id: 'warming_up', severity: 'info', title: 'Gathering baseline data', body: 'Wait 80s — recommendations stabilize after ~3 min of polling.' }],
};

const SEV_RANK = { crit: 4, warn: 3, good: 2, info: 1 };

function makeFleet(count = PROFILES.length) {
  const now = Date.now() / 1000;
  return PROFILES.slice(0, count).map((p, i) => ({ ...p, ip: `127.0.0.1:${18001 + i}`, start: now - 900 - i * 1000, events: [{ t: now - 60, msg: 'Device back online' }, { t: now - 3600, msg: `Device added (model: ${p.model || '?'}, fw: ${p.version || '?'})` }] }));
}

let fleet = makeFleet();

function noise(seed, t) {
  return Math.sin(t / 37 + seed) * 0.6 + Math.sin(t / 11 + seed * 3) * 0.4;
}

function summary(d) {
  const base = { ip: d.ip, label: d.label, online: !d.offline && !d.waiting, lastError: d.offline || '' };
  if (d.waiting || (d.offline && !d.model)) {
    return { ...base, history: [], events: d.events, recommendations: [], severity: base.online ? null : 'crit' };
  }
  const now = Date.now() / 1000;
  const seed = d.ip.length + d.hash;
  const history = [];
  for (let k = 179; k >= 0; k -= 1) {
    const t = Math.floor((now - k * 5) / 5) * 5 + 0.37;
    const drop = d.recs === 'vr' && k < 40 ? 0.9 : 1;
    history.push({ t, h: Math.round((d.hash * drop + noise(seed, t) * 40) * 10) / 10, asic: Math.round((d.asic + noise(seed + 1, t)) * 10) / 10, vr: Math.round((d.vr + noise(seed + 2, t)) * 10) / 10, p: Math.round((d.power + noise(seed, t) * 0.3) * 100) / 100 });
  }
  const last = history[history.length - 1];
  const avg = (n) => Math.round(history.slice(-n).reduce((s, p) => s + p.h, 0) / Math.min(n, history.length) * 10) / 10;
  const recs = RECS[d.recs] || [];
  const severity = recs.filter((r) => r.id !== 'warming_up').reduce((best, r) => ((SEV_RANK[r.severity] || 0) > (SEV_RANK[best] || 0) ? r.severity : best), null);
  const accepted = 16602 + Math.floor(now - d.start) / 10;
  return {
    ...base,
    model: d.model,
    version: d.version,
    hostname: `bitaxe-${d.label.toLowerCase().replace(/[^a-z]+/g, '-')}`,
    metrics: {
      hashRate: last.h, temp: last.asic, vrTemp: last.vr, power: last.p, voltage: 5031.25, coreVoltage: d.volt, frequency: d.freq,
      fanSpeed: d.manual ? 2100 : 3918, fanPercent: d.manual ? 25 : 48, autofanspeed: d.manual ? 0 : 1,
      sharesAccepted: Math.floor(accepted), sharesRejected: 11, bestDiff: d.version === 'v2.10.0' ? '4.29G' : 2840512379, bestSessionDiff: 98311847,
      poolDifficulty: 4096, uptime: Math.floor(now - d.start), stratumUrl: 'public-pool.io',
    },
    shares: { sessionAccepted: 412, sessionRejected: d.recs === 'hw' ? 29 : 1, lifetimeAccepted: Math.floor(accepted), lifetimeRejected: 11, perMin: 4.12, sessionSecs: 6000 },
    rolling: { '1m': avg(12), '5m': avg(60), '15m': avg(180), '1h': avg(720) },
    efficiency: { jPerTh: Math.round((last.p / (last.h / 1000)) * 100) / 100, expectedGhs: Math.round(d.freq * 2.28 * 10) / 10, actualPctOfExpected: Math.round((last.h / (d.freq * 2.28)) * 1000) / 10 },
    hwErrors: { shares: 412, hwErrors: d.recs === 'hw' ? 29 : 1, ratePct: d.recs === 'hw' ? 6.576 : 0.242 },
    stratum: { url: 'public-pool.io', port: 21496, user: 'bc1qexample.worker', tls: 0, suggestedDifficulty: 1000, fallbackUrl: 'solo.ckpool.org', fallbackPort: 3333, fallbackUser: 'bc1qexample.backup', fallbackTls: 0, fallbackSuggestedDifficulty: 0, usingFallback: 0, connectionInfo: 'IPv4' },
    recommendations: recs,
    severity,
    history,
    events: d.events.slice(0, 10),
  };
}

function readBody(req) {
  return new Promise((resolve) => {
    let data = '';
    req.on('data', (c) => { data += c; });
    req.on('end', () => resolve(data));
  });
}

const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.html': 'text/html' };

export function createMockServer({ requests = [] } = {}) {
  return http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const send = (status, body, type = 'application/json') => {
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(type === 'application/json' ? JSON.stringify(body) : body);
    };
    const raw = req.method === 'POST' ? await readBody(req) : '';
    let body = {};
    try { body = raw ? JSON.parse(raw) : {}; } catch { return send(400, 'bad json', 'text/plain'); }
    requests.push({ method: req.method, path: url.pathname, body });
    const p = url.pathname;
    if (req.method === 'GET' && p === '/') return send(200, renderTemplate('dashboard.html', { ip: '', ip_json: '""', presets_json: scriptJson(PRESETS), bounds_json: scriptJson(BOUNDS) }), 'text/html; charset=utf-8');
    if (req.method === 'GET' && p.startsWith('/device/')) {
      const ip = decodeURIComponent(p.slice(8));
      if (!fleet.some((d) => d.ip === ip)) return send(404, "Device not found. <a href='/'>Back to overview</a>", 'text/html');
      return send(200, renderTemplate('device.html', { ip, ip_json: scriptJson(ip), presets_json: scriptJson(PRESETS), bounds_json: scriptJson(BOUNDS) }), 'text/html; charset=utf-8');
    }
    if (req.method === 'GET' && p.startsWith('/static/')) {
      const file = path.join(ROOT, 'static', path.normalize(p.slice(8)));
      if (!file.startsWith(path.join(ROOT, 'static'))) return send(403, 'no', 'text/plain');
      try { return send(200, fs.readFileSync(file), TYPES[path.extname(file)] || 'application/octet-stream'); } catch { return send(404, 'not found', 'text/plain'); }
    }
    if (req.method === 'GET' && p === '/api/devices') return send(200, fleet.map(summary));
    if (req.method === 'GET' && p.startsWith('/api/device/')) {
      const d = fleet.find((x) => x.ip === decodeURIComponent(p.slice(12)));
      return d ? send(200, summary(d)) : send(404, { error: 'device not found' });
    }
    if (req.method === 'GET' && p === '/api/config') return send(200, { devices: fleet.map((d) => ({ ip: d.ip, label: d.label })), poll_interval: 5 });
    if (req.method === 'GET' && p === '/api/lan-info') return send(200, { lan_ip: null, subnet_prefix: null, subnet: null });
    if (req.method === 'POST' && p === '/api/scan') return send(400, { error: "couldn't detect a private LAN IP to scan" });
    if (req.method !== 'POST') return send(404, { error: 'unknown route' });
    if (!body.ip && p !== '/api/devices/preset') return send(400, { error: p === '/api/devices/rename' ? 'ip and label required' : 'IP required' });
    const d = fleet.find((x) => x.ip === body.ip);
    switch (p) {
      case '/api/devices/add': {
        const ip = String(body.ip).trim();
        if (fleet.some((x) => x.ip === ip)) return send(400, { error: `${ip} is already added` });
        if (!ip.startsWith('127.')) return send(400, { error: `Could not reach ${ip}: connection refused` });
        fleet.push({ label: (body.label || '').trim() || ip.replaceAll('.', '-'), ip, waiting: true, events: [] });
        return send(200, { ok: true, ip, label: fleet.at(-1).label, model: 'BM1370' });
      }
      case '/api/devices/remove': fleet = fleet.filter((x) => x.ip !== body.ip); return send(200, { ok: true });
      case '/api/devices/rename': if (!String(body.label || '').trim()) return send(400, { error: 'ip and label required' }); if (d) d.label = body.label.trim(); return send(200, { ok: true });
      case '/api/devices/tune': {
        for (const [k, [lo, hi]] of Object.entries(BOUNDS)) {
          if (body[k] !== undefined && body[k] !== null && (Math.trunc(body[k]) < lo || Math.trunc(body[k]) > hi)) return send(400, { error: `${k}=${Math.trunc(body[k])} outside safe range ${lo}-${hi}` });
        }
        const applied = {};
        for (const k of ['frequency', 'coreVoltage', 'fanspeed', 'autofanspeed']) if (body[k] !== undefined && body[k] !== null) applied[k] = Math.trunc(Number(body[k]));
        if (!Object.keys(applied).length) return send(400, { error: 'No settings to apply' });
        d?.events.unshift({ t: Date.now() / 1000, msg: `Tuning applied: ${Object.entries(applied).map(([k, v]) => `${k}=${v}`).join(', ')}` });
        return send(200, { ok: true, applied });
      }
      case '/api/devices/preset': {
        const pr = PRESETS[body.preset];
        if (!body.ip || !pr) return send(400, { error: 'Bad preset' });
        d?.events.unshift({ t: Date.now() / 1000, msg: `Preset applied: ${pr.label} (${pr.frequency} MHz / ${pr.coreVoltage} mV)` });
        return send(200, { ok: true, applied: { frequency: pr.frequency, coreVoltage: pr.coreVoltage }, preset: pr.label });
      }
      case '/api/devices/restart': d?.events.unshift({ t: Date.now() / 1000, msg: 'Restart command sent' }); return send(200, { ok: true });
      case '/api/devices/reset_session': d?.events.unshift({ t: Date.now() / 1000, msg: 'Benchmark session reset' }); return send(200, { ok: true });
      case '/api/devices/pool': {
        const keys = Object.keys(body).filter((k) => /stratum/i.test(k) && body[k] !== '' && body[k] !== null);
        if (!keys.length) return send(400, { error: 'No pool settings to apply' });
        const safe = keys.filter((k) => !k.includes('Password')).sort();
        if (body.restart) return send(200, { ok: true, applied: safe, restartError: 'timed out after 5 s' });
        return send(200, { ok: true, applied: safe, restarted: false });
      }
      default: return send(404, { error: 'unknown route' });
    }
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const port = Number(process.argv[2] || 0);
  const server = createMockServer();
  server.listen(port, '127.0.0.1', () => console.log(`mock dashboard at http://127.0.0.1:${server.address().port}/`));
}
