// The pages' pure helpers, run in node without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fleetSeries, subnetFromHost, arrangeDevices } from '../../static/js/fleet.js';
import { difficulty, difficultyValue, hashrate, duration, tempClass } from '../../static/js/lib.js';

test('fleet hashrate sums the devices sample by sample and leaves out stale ones', () => {
  const a = { history: [{ t: 1000.2, h: 500 }, { t: 1005.1, h: 510 }, { t: 1010.3, h: 520 }, { t: 1015.2, h: 530 }] };
  // Polled a little later in each cycle, and silent after 1005.
  const b = { history: [{ t: 1000.9, h: 100 }, { t: 1005.8, h: 110 }] };
  const [xs, ys] = fleetSeries([a, b, { history: [] }, {}], 5);
  assert.deepEqual(xs, [1005, 1010, 1015, 1020]);
  // At 1015 b's newest sample is 9.2 s old (kept: within two intervals); at 1020 it is dropped.
  assert.deepEqual(ys, [600, 620, 630, 530]);
  assert.deepEqual(fleetSeries([], 5), [[], []]);
});

test('the scan subnet comes from the page address only for a private IPv4 literal', () => {
  const cases = [
    ['192.168.1.23', '192.168.1.0/24'],
    ['10.0.0.5', '10.0.0.0/24'],
    ['172.16.4.1', '172.16.4.0/24'],
    ['172.32.0.1', null],
    ['127.0.0.1', null],
    ['8.8.8.8', null],
    ['localhost', null],
    ['tallyrig.local', null],
    ['192.168.1.300', null],
    ['[::1]', null],
  ];
  for (const [host, want] of cases) assert.equal(subnetFromHost(host), want, host);
});

test('devices are sorted and filtered, ties keeping the fleet order', () => {
  const d = (ip, label, online, hash, asic, vr, severity) => ({ ip, label, online, severity, metrics: online === null ? undefined : { hashRate: hash, temp: asic, vrTemp: vr } });
  const list = [
    d('a', 'garage', true, 1100, 60, 80, 'crit'),
    d('b', 'Attic 10', true, 1200, 55, 50, null),
    d('c', 'Attic 9', false, 900, 70, 50, 'crit'),
    d('e', 'basement', true, 1200, 50, 45, 'warn'),
    { ip: 'f', label: 'new', online: false, severity: 'crit' },
  ];
  const ips = (sort, filter = 'all') => arrangeDevices(list, sort, filter).map((x) => x.ip).join('');
  assert.equal(ips('fleet'), 'abcef');
  assert.equal(ips('name'), 'cbeaf');
  assert.equal(ips('hashrate'), 'beacf');
  assert.equal(ips('temperature'), 'acbef');
  assert.equal(ips('severity'), 'acfeb');
  assert.equal(ips('fleet', 'offline'), 'cf');
  assert.equal(ips('name', 'online'), 'bea');
});

test('numbers read as a miner user expects', () => {
  assert.equal(difficulty(2840512379), '2.84G');
  assert.equal(difficulty('4.29G'), '4.29G');
  assert.equal(difficulty(512), '512');
  assert.equal(difficulty(null), '—');
  assert.equal(difficultyValue('4.29G'), 4.29e9);
  assert.ok(Number.isNaN(difficultyValue('abc')));
  assert.equal(hashrate(1190.4), '1.19 TH/s');
  assert.equal(hashrate(512.25), '512.3 GH/s');
  assert.equal(duration(3 * 86400 + 4 * 3600 + 59), '3d 4h');
  assert.equal(duration(3725), '1h 2m');
  assert.equal(duration(42), '42s');
  assert.deepEqual([59.9, 60, 64.9, 65, 0, null].map(tempClass), ['t-cool', 't-warm', 't-warm', 't-hot', null, null]);
});
