// The fleet dashboard in headless Chromium, against the real service and simulated miners.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  MIXED_FLEET, startSim, startService, launchBrowser, getJson, simPatches, until, waitForTelemetry,
  saveScreenshot, settleForScreenshots, canvasPixels,
} from './harness.mjs';

let sim;
let service;
let browser;
let fleet;     // [{ip, label}] as configured
let spareForm; // a simulated miner that is not configured: added through the form
let spareScan; // another one: added from the scan list

const card = (ip) => `#devices .card[data-ip="${ip}"]`;

async function devices() {
  return (await getJson(`${service.base}/api/devices`)).body;
}

async function config() {
  return (await getJson(`${service.base}/api/config`)).body;
}

before(async () => {
  sim = await startSim([...MIXED_FLEET.map(([profile]) => profile), 'healthy', 'healthy@v2.14']);
  fleet = MIXED_FLEET.map(([, label], i) => ({ ip: sim.miners[i].addr, label }));
  spareForm = sim.miners[MIXED_FLEET.length].addr;
  spareScan = sim.miners[MIXED_FLEET.length + 1].addr;
  service = await startService(fleet);
  browser = await launchBrowser();
  const answering = fleet.filter((d, i) => !['silent', 'flaky'].includes(MIXED_FLEET[i][0])).map((d) => d.ip);
  await waitForTelemetry(service.base, answering, { samples: 3 });
  await settleForScreenshots(service.base, answering);
});

after(async () => {
  await browser?.close();
  await service?.stop({ removeData: true });
  await sim?.child.stop();
});

test('shows one card per miner in fleet order, bordered by severity, with fleet totals', async () => {
  const page = await browser.newPage();
  await page.goto(service.base);
  await page.locator('#devices .card').nth(fleet.length - 1).waitFor();
  const ips = await page.$$eval('#devices .card', (els) => els.map((e) => e.dataset.ip));
  assert.deepEqual(ips, fleet.map((d) => d.ip));
  const labels = await page.$$eval('#devices .card .card-label', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels, fleet.map((d) => d.label));

  // The silent miner never answers: it is shown offline with the poller's error once that came.
  const silent = fleet[MIXED_FLEET.findIndex(([p]) => p === 'silent')].ip;
  const offline = await until(async () => (await devices()).find((d) => d.ip === silent && d.lastError), { what: 'the silent miner to time out' });
  await page.locator(`${card(silent)} .card-notice`).filter({ hasText: `Offline: ${offline.lastError}` }).waitFor();
  // Compare with the very answer the page drew last.
  const response = await page.waitForResponse((r) => r.url().endsWith('/api/devices'));
  const answer = await response.json();
  await page.waitForTimeout(200);
  assert.equal(answer.find((d) => d.ip === silent).severity, 'crit');
  const classes = await page.$$eval('#devices .card', (els) => els.map((e) => [...e.classList].filter((c) => c.startsWith('sev-'))));
  answer.forEach((d, i) => {
    assert.deepEqual(classes[i], d.severity ? [`sev-${d.severity}`] : [], `card ${i} (${d.label})`);
  });

  const online = answer.filter((d) => d.online).length;
  const shown = await page.textContent('#total-online');
  assert.match(shown, new RegExp(`^\\d / ${fleet.length}$`));
  assert.equal(shown, `${online} / ${fleet.length}`);
  const sum = answer.filter((d) => d.online && d.metrics).reduce((acc, d) => acc + d.metrics.hashRate, 0);
  assert.equal(await page.textContent('#total-hashrate'), sum >= 1000 ? `${(sum / 1000).toFixed(2)} TH/s` : `${sum.toFixed(1)} GH/s`);
  assert.ok(await canvasPixels(page, '#fleet-chart', '#3ddc84') > 50, 'fleet chart drawn');
  assert.deepEqual(page.problems, []);
  assert.deepEqual(page.dialogs, []);

  await saveScreenshot(page, 'dashboard-1440.png');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
  await saveScreenshot(page, 'dashboard-390.png');
  await page.close();
});

test('maps every severity to its border and fires recommendation actions', async () => {
  const page = await browser.newPage();
  const target = fleet[0].ip;
  const recs = [
    { id: 'vr_critical', severity: 'crit', title: 'VR temp 70°C — danger zone', body: 'Drop core voltage.', action: { type: 'tune', params: { coreVoltage: 1135 }, label: 'set 1135mV' } },
    { id: 'hash_dropping', severity: 'warn', title: 'Hashrate dropping', body: 'Reset the benchmark.', action: { type: 'reset_session', label: 'reset benchmark' } },
    { id: 'push_freq', severity: 'good', title: 'Headroom', body: 'Try more.', action: { type: 'tune', params: { frequency: 750 }, label: 'try 750MHz' } },
  ];
  const severities = ['crit', 'warn', 'good', 'info', null];
  // The service's real answer, with the severities and recommendations set for this test.
  await page.route('**/api/devices', async (route) => {
    const response = await route.fetch();
    const list = await response.json();
    list.forEach((d, i) => { d.severity = severities[i % severities.length]; });
    list[0].recommendations = recs;
    await route.fulfill({ response, json: list });
  });
  await page.goto(service.base);
  await page.locator(`${card(target)} .recs button`).nth(2).waitFor();
  const classes = await page.$$eval('#devices .card', (els) => els.map((e) => [...e.classList].filter((c) => c.startsWith('sev-')).join(' ')));
  assert.deepEqual(classes, fleet.map((d, i) => (severities[i % 5] ? `sev-${severities[i % 5]}` : '')));

  const before = (await simPatches(target)).length;
  await page.click(`${card(target)} button:text-is("set 1135mV")`);
  await page.locator(`${card(target)} .status`).filter({ hasText: 'Applied: set 1135mV' }).waitFor();
  const patches = await simPatches(target);
  assert.equal(patches.length, before + 1);
  assert.deepEqual(patches.at(-1), { coreVoltage: 1135 });

  await page.click(`${card(target)} button:text-is("reset benchmark")`);
  await page.locator(`${card(target)} .status`).filter({ hasText: 'Benchmark session reset' }).waitFor();
  const events = (await getJson(`${service.base}/api/device/${target}`)).body.events.map((e) => e.msg);
  assert.ok(events.includes('Benchmark session reset'), events.join(' | '));

  // A refused action shows the service's message as it is, and reaches no miner.
  await page.click(`${card(target)} button:text-is("try 750MHz")`);
  await page.locator(`${card(target)} .status.st-error`).filter({ hasText: 'frequency=750 outside safe range 400-700' }).waitFor();
  assert.equal((await simPatches(target)).length, before + 1);
  assert.deepEqual(page.problems.filter((p) => !p.includes('400 (Bad Request)')), []);
  await page.close();
});

test('adds a miner through the form, showing the service\'s errors as they are', async () => {
  const page = await browser.newPage();
  await page.goto(service.base);
  await page.locator('#devices .card').first().waitFor();
  await page.click('#toggle-add');
  await page.fill('#add-ip', '127.0.0.1:1');
  await page.click('#add-submit');
  const refused = page.locator('#add-status.st-error');
  await refused.waitFor({ timeout: 10000 });
  assert.match(await refused.textContent(), /^Could not reach 127\.0\.0\.1:1: ./);

  await page.fill('#add-ip', ` ${spareForm} `);
  await page.fill('#add-label', 'Spare rig');
  await page.click('#add-submit');
  await page.locator('#add-status.st-ok').waitFor({ timeout: 10000 });
  await page.locator(card(spareForm)).waitFor();
  assert.equal(await page.locator('#devices .card').last().getAttribute('data-ip'), spareForm);
  assert.equal(await page.textContent(`${card(spareForm)} .card-label`), 'Spare rig');
  assert.deepEqual((await config()).devices.at(-1), { ip: spareForm, label: 'Spare rig' });

  await page.fill('#add-ip', spareForm);
  await page.click('#add-submit');
  await page.locator('#add-status.st-error').filter({ hasText: `${spareForm} is already added` }).waitFor({ timeout: 10000 });
  assert.equal(await page.textContent('#add-status'), `${spareForm} is already added`);
  await page.close();
});

test('renames in place; a label with markup shows as text and runs nothing', async () => {
  const page = await browser.newPage();
  const target = fleet[7].ip;
  await page.goto(service.base);
  await page.locator(card(target)).waitFor();

  // Typing survives the page's refreshes; Escape gives up.
  await page.click(`${card(target)} button:text-is("Rename")`);
  await page.fill(`${card(target)} .rename-form input`, 'Ignored');
  await page.waitForResponse((r) => r.url().endsWith('/api/devices'));
  await page.waitForTimeout(200);
  assert.equal(await page.inputValue(`${card(target)} .rename-form input`), 'Ignored');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'New label');
  await page.keyboard.press('Escape');
  assert.equal(await page.textContent(`${card(target)} .card-label`), fleet[7].label);

  const evil = '<img src=x onerror=alert(1)>';
  await page.click(`${card(target)} button:text-is("Rename")`);
  const input = page.locator(`${card(target)} .rename-form input`);
  assert.equal(await input.inputValue(), fleet[7].label);
  await input.fill(evil);
  await input.press('Enter');
  await until(async () => (await config()).devices.some((d) => d.ip === target && d.label === evil), { what: 'the new label in config.json' });
  await page.locator(`${card(target)} .card-label`).filter({ hasText: evil }).waitFor();

  // Again from a fresh load, where the label arrives only through the read endpoint.
  await page.reload();
  await page.locator(`${card(target)} .card-label`).filter({ hasText: evil }).waitFor();
  await page.waitForTimeout(500);
  assert.equal(await page.locator('#devices img').count(), 0);
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('removes a miner only after confirmation', async () => {
  const page = await browser.newPage();
  const target = fleet[4].ip;
  await page.goto(service.base);
  await page.locator(card(target)).waitFor();

  await page.click(`${card(target)} button:text-is("Remove")`);
  await page.locator('dialog[open]').waitFor();
  await page.click('dialog[open] button:text-is("Cancel")');
  await page.waitForTimeout(300);
  assert.ok((await config()).devices.some((d) => d.ip === target));
  assert.equal(await page.locator(card(target)).count(), 1);

  await page.click(`${card(target)} button:text-is("Remove")`);
  await page.click('dialog[open] button:text-is("Remove")');
  await page.locator(card(target)).waitFor({ state: 'detached' });
  assert.ok(!(await config()).devices.some((d) => d.ip === target));
  assert.ok(!(await devices()).some((d) => d.ip === target));
  await page.close();
});

test('sorts by name and shows only the offline miners on request', async () => {
  const page = await browser.newPage();
  await page.goto(service.base);
  await page.locator('#devices .card').first().waitFor();
  await page.selectOption('#sort', 'name');
  const labels = await page.$$eval('#devices .card .card-label', (els) => els.map((e) => e.textContent));
  const sorted = [...labels].sort((a, b) => a.toLocaleLowerCase().localeCompare(b.toLocaleLowerCase(), undefined, { numeric: true }));
  assert.deepEqual(labels, sorted);

  await page.selectOption('#filter', 'offline');
  const silent = fleet[MIXED_FLEET.findIndex(([p]) => p === 'silent')].ip;
  await page.locator(card(silent)).waitFor();
  const shown = await page.$$eval('#devices .card', (els) => els.map((e) => e.dataset.ip));
  const answer = await devices();
  for (const ip of shown) {
    const d = answer.find((x) => x.ip === ip);
    // The flaky miner may come back between the page's reading and this one.
    if (d.ip !== fleet[MIXED_FLEET.findIndex(([p]) => p === 'flaky')].ip) assert.equal(d.online, false, d.label);
  }
  assert.ok(shown.includes(silent));
  // The choice is kept for the next visit.
  await page.reload();
  await page.locator(card(silent)).waitFor();
  assert.equal(await page.inputValue('#sort'), 'name');
  await page.selectOption('#sort', 'fleet');
  await page.selectOption('#filter', 'all');
  await page.close();
});

test('the scan view shows the service\'s refusal, and adds a found miner', async () => {
  const page = await browser.newPage();
  // A real scan happens only where the service finds no private LAN address (it then answers 400
  // without probing anything); elsewhere the answer is stood in for, so that no LAN is probed.
  const lan = (await getJson(`${service.base}/api/lan-info`)).body;
  let probedLan = false;
  if (lan.subnet !== null) {
    await page.route('**/api/scan', (route) => route.fulfill({ status: 400, json: { error: "couldn't detect a private LAN IP to scan" } }));
  } else {
    probedLan = true;
  }
  await page.goto(service.base);
  await page.click('#toggle-add');
  await page.locator('#scan-subnet').filter({ hasNotText: 'detecting' }).waitFor();
  await page.click('#scan-start');
  const status = page.locator('#scan-status.st-error');
  await status.waitFor({ timeout: 20000 });
  assert.equal(await status.textContent(), "couldn't detect a private LAN IP to scan");
  assert.equal(await page.isEnabled('#scan-start'), true);
  if (probedLan) {
    assert.equal(await page.textContent('#scan-subnet'), lan.lan_ip ? `none found (this machine is ${lan.lan_ip})` : 'none found');
  }

  // The list of hits, from a stand-in answer naming one configured miner and one new one.
  await page.unroute('**/api/scan');
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/scan', async (route) => {
    await held;
    await route.fulfill({ json: {
      found: [
        { ip: fleet[0].ip, hostname: 'bitaxe-a', model: 'BM1370', version: 'v2.15.0', hashRate: 1190.0 },
        { ip: spareScan, hostname: '<b>x</b>', model: 'BM1366', version: 'v2.14.0', hashRate: 512 },
      ],
      scanned: 253, subnet: '192.168.1.0/24', host: '192.168.1.2', skipped_existing: fleet.length,
    } });
  });
  await page.click('#scan-start');
  await page.locator('#scan-progress:not([hidden])').waitFor();
  assert.equal(await page.isDisabled('#scan-start'), true);
  release();
  await page.locator('#scan-results tr').nth(1).waitFor();
  assert.match(await page.textContent('#scan-status'), /Found 2 miners on 192\.168\.1\.0\/24/);
  assert.equal(await page.isDisabled(`#scan-results button[data-ip="${fleet[0].ip}"]`), true);
  assert.equal(await page.locator('#scan-results td').filter({ hasText: '<b>x</b>' }).count(), 1);
  await page.click(`#scan-results button[data-ip="${spareScan}"]`);
  await page.locator(card(spareScan)).waitFor({ timeout: 10000 });
  assert.equal(await page.isDisabled(`#scan-results button[data-ip="${spareScan}"]`), true);
  assert.deepEqual((await config()).devices.at(-1), { ip: spareScan, label: spareScan.replaceAll('.', '-') });
  await page.close();
});

test('a card links to its device page', async () => {
  const page = await browser.newPage();
  await page.goto(service.base);
  await page.click(`${card(fleet[0].ip)} a:text-is("Details")`);
  await page.waitForURL(`**/device/${fleet[0].ip}`);
  await page.locator('#dev-label').filter({ hasText: fleet[0].label }).waitFor();
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('shows "connection lost" while the service is down, and clears it when it is back', async () => {
  const page = await browser.newPage();
  await page.goto(service.base);
  await page.locator('#devices .card').first().waitFor();
  assert.equal(await page.isVisible('#connection'), false);
  await service.child.stop();
  await page.locator('#connection').waitFor({ state: 'visible', timeout: 12000 });
  assert.match(await page.textContent('#connection'), /Connection lost/);
  // The cards stay as they were.
  assert.ok(await page.locator('#devices .card').count() > 0);
  service = await startService(null, { dataDir: service.dataDir, port: service.port });
  await page.locator('#connection').waitFor({ state: 'hidden', timeout: 12000 });
  await page.close();
});
