// Pure computations of the fleet dashboard (no DOM), kept apart so that they can be tested alone.

// The fleet's hashrate over time, summed from the devices' histories: the devices are polled
// together, so their samples are grouped per poll interval; in each group a device contributes
// its newest sample, when that is not older than two intervals (an offline device adds nothing).
// Returns [times, sums] for the chart.
export function fleetSeries(list, interval) {
  const step = interval > 0 ? interval : 5;
  const histories = list.map((d) => (Array.isArray(d.history) ? d.history : [])
    .filter((p) => p && typeof p.t === 'number')
    .sort((a, b) => a.t - b.t));
  const buckets = new Set();
  for (const hist of histories) for (const p of hist) buckets.add(Math.floor(p.t / step));
  const times = [...buckets].sort((a, b) => a - b);
  const xs = [];
  const ys = [];
  const cursor = histories.map(() => -1);
  for (const b of times) {
    const end = (b + 1) * step;
    let sum = 0;
    for (let i = 0; i < histories.length; i += 1) {
      const hist = histories[i];
      while (cursor[i] + 1 < hist.length && hist[cursor[i] + 1].t < end) cursor[i] += 1;
      const p = cursor[i] >= 0 ? hist[cursor[i]] : null;
      if (p && end - p.t <= 2 * step && typeof p.h === 'number') sum += p.h;
    }
    xs.push(end);
    ys.push(Math.round(sum * 10) / 10);
  }
  return [xs, ys];
}

// The /24 to show for a page reached by a private IPv4 literal ("192.168.1.23" gives
// "192.168.1.0/24"); null for host names, loopback and public addresses, which say nothing about
// the LAN the service is on.
export function subnetFromHost(hostname) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(hostname));
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  if (parts.some((p) => p > 255)) return null;
  const [a, b] = parts;
  const isPrivate = a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31);
  return isPrivate ? `${parts[0]}.${parts[1]}.${parts[2]}.0/24` : null;
}

const RANK = { crit: 4, warn: 3, good: 2, info: 1 };
const hasTelemetry = (d) => d && typeof d.metrics === 'object' && d.metrics !== null;
const maxTemp = (d) => (hasTelemetry(d) ? Math.max(Number(d.metrics.temp) || 0, Number(d.metrics.vrTemp) || 0) : -1);
const liveHash = (d) => (hasTelemetry(d) && d.online ? Number(d.metrics.hashRate) || 0 : -1);
const name = (d) => String(d.label || d.ip).toLocaleLowerCase();

const COMPARE = {
  name: (a, b) => name(a).localeCompare(name(b), undefined, { numeric: true }),
  hashrate: (a, b) => liveHash(b) - liveHash(a),
  temperature: (a, b) => maxTemp(b) - maxTemp(a),
  severity: (a, b) => (RANK[b.severity] || 0) - (RANK[a.severity] || 0),
};

// The devices in the order to show: "fleet" keeps the service's order; the others sort by name
// (A to Z), hashrate (highest first), hotter of ASIC and VR (hottest first) or severity (most
// severe first), ties keeping the fleet order. `filter`: "all", "offline" or "online".
export function arrangeDevices(list, sort, filter) {
  const cmp = COMPARE[sort];
  let out = list.map((d, i) => [d, i]);
  if (cmp) out.sort((x, y) => cmp(x[0], y[0]) || x[1] - y[1]);
  out = out.map(([d]) => d);
  if (filter === 'offline') out = out.filter((d) => !d.online);
  if (filter === 'online') out = out.filter((d) => d.online);
  return out;
}
