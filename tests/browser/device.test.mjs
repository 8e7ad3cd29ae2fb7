// The device page in headless Chromium, against the real service and simulated miners.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  MIXED_FLEET, startSim, startService, launchBrowser, getJson, postJson, simState, simPatches, until,
  waitForTelemetry, saveScreenshot, settleForScreenshots, canvasPixels,
} from './harness.mjs';

let sim;
let service;
let browser;
let main;    // the miner whose page the screenshots show (a hot VR makes for a telling page)
let older;   // a v2.14 miner: reports its pools in the flat keys the form is filled from
let silent;  // never answers

const pageOf = (ip) => `${service.base}/device/${ip}`;

before(async () => {
  sim = await startSim(['hot-vr', 'healthy@v2.14', 'silent']);
  [main, older, silent] = sim.miners.map((m) => m.addr);
  service = await startService([
    { ip: main, label: MIXED_FLEET[1][1] },
    { ip: older, label: 'Desk' },
    { ip: silent, label: 'Shed' },
  ]);
  browser = await launchBrowser();
  await waitForTelemetry(service.base, [main, older], { samples: 4 });
  await settleForScreenshots(service.base, [main]);
});

after(async () => {
  await browser?.close();
  await service?.stop({ removeData: true });
  await sim?.child.stop();
});

async function openPage(ip) {
  const page = await browser.newPage();
  await page.goto(pageOf(ip));
  await page.locator('#dev-state').filter({ hasNotText: 'Loading' }).waitFor();
  return page;
}

test('shows the readings and draws the charts without console errors', async () => {
  const page = await openPage(main);
  const summary = (await getJson(`${service.base}/api/device/${main}`)).body;
  assert.equal(await page.textContent('#dev-label'), summary.label);
  assert.equal(await page.textContent('#dev-state'), 'Online');
  assert.match(await page.textContent('#dev-ident'), new RegExp(summary.model));
  await page.locator('[data-kpi="freq"] dd').filter({ hasText: `${summary.metrics.frequency} MHz` }).waitFor();
  assert.match(await page.textContent('[data-kpi="vr"] dd'), /^\d+\.\d °C$/);
  assert.equal(await page.getAttribute('[data-kpi="vr"] dd', 'class'), 't-hot');
  // Hashrate, the 1m line, both temperatures and power are drawn.
  await until(() => canvasPixels(page, '#chart-hash', '#3ddc84').then((n) => n > 50), { what: 'the hashrate line' });
  for (const [chart, color] of [['#chart-hash', '#5aa9ff'], ['#chart-temp', '#ff9f43'], ['#chart-temp', '#ff5d73'], ['#chart-power', '#5aa9ff']]) {
    assert.ok(await canvasPixels(page, chart, color) > 50, `${chart} ${color}`);
  }
  await page.locator('#events li').first().waitFor();
  // The tuning fields hold the miner's settings; the password fields stay empty.
  assert.equal(await page.inputValue('#tune-frequency'), String(summary.metrics.frequency));
  assert.equal(await page.inputValue('#tune-coreVoltage'), String(summary.metrics.coreVoltage));
  assert.equal(await page.inputValue('#pool-stratumPassword'), '');
  assert.equal(await page.locator('#presets button').count(), 5);
  assert.deepEqual(page.problems, []);

  await saveScreenshot(page, 'device-1440.png');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
  await saveScreenshot(page, 'device-390.png');
  await page.close();
});

test('tunes within the bounds, and shows the refusal of a value outside them', async () => {
  const page = await openPage(main);
  const before = (await simPatches(main)).length;
  await page.fill('#tune-frequency', '550');
  await page.click('#tune-apply');
  await page.locator('#tune-status.st-ok').filter({ hasText: 'Applied frequency=550' }).waitFor();
  const patches = await simPatches(main);
  assert.equal(patches.length, before + 1);
  assert.deepEqual(patches.at(-1), { frequency: 550 });

  await page.fill('#tune-frequency', '750');
  assert.equal(await page.getAttribute('#tune-frequency', 'aria-invalid'), 'true');
  await page.click('#tune-apply');
  await page.locator('#tune-status.st-error').waitFor();
  assert.equal(await page.textContent('#tune-status'), 'frequency=750 outside safe range 400-700');
  assert.equal((await simPatches(main)).length, before + 1);

  // A typed value survives the page's refreshes while it is being edited.
  await page.fill('#tune-coreVoltage', '1190');
  await page.waitForResponse((r) => r.url().includes('/api/device/'));
  await page.waitForTimeout(200);
  assert.equal(await page.inputValue('#tune-coreVoltage'), '1190');
  await page.click('#tune-revert');
  assert.notEqual(await page.inputValue('#tune-coreVoltage'), '1190');
  await page.close();
});

test('applies presets, asking first for the risky one', async () => {
  const page = await openPage(main);
  const before = (await simPatches(main)).length;
  await page.click('#presets button[data-preset="balanced"]');
  await page.locator('#preset-status.st-ok').filter({ hasText: 'Balanced' }).waitFor();
  assert.deepEqual((await simPatches(main)).at(-1), { frequency: 575, coreVoltage: 1185 });

  await page.click('#presets button[data-preset="max"]');
  await page.click('dialog[open] button:text-is("Cancel")');
  await page.waitForTimeout(300);
  assert.equal((await simPatches(main)).length, before + 1);
  await page.click('#presets button[data-preset="max"]');
  await page.click('dialog[open] .btn-danger');
  await page.locator('#preset-status.st-ok').filter({ hasText: 'Max (risky)' }).waitFor();
  assert.deepEqual((await simPatches(main)).at(-1), { frequency: 625, coreVoltage: 1225 });
  await page.close();
});

test('the pool form is filled from the miner, never sends an empty password, and restarts on request', async () => {
  const page = await openPage(older);
  const stratum = (await getJson(`${service.base}/api/device/${older}`)).body.stratum;
  await until(async () => (await page.inputValue('#pool-stratumUser')) === stratum.user, { what: 'the pool user' });
  assert.equal(await page.inputValue('#pool-stratumURL'), stratum.url);
  assert.equal(await page.inputValue('#pool-stratumPort'), String(stratum.port));
  assert.equal(await page.inputValue('#pool-stratumPassword'), '');

  const before = (await simPatches(older)).length;
  await page.fill('#pool-stratumUser', 'bc1qtest.rig');
  await page.click('#pool-save');
  await page.locator('#pool-status.st-ok').waitFor();
  assert.equal(await page.textContent('#pool-status'), 'Saved (stratumUser). The miner uses the new pools after its next restart.');
  const sent = await simPatches(older);
  assert.equal(sent.length, before + 1);
  assert.deepEqual(sent.at(-1), { stratumUser: 'bc1qtest.rig' });

  const restarts = (await simState(older)).restarts;
  await page.fill('#pool-fallbackStratumPassword', 'hunter2');
  await page.check('#pool-restart');
  await page.click('#pool-save');
  await page.locator('#pool-status.st-ok').filter({ hasText: 'restarting' }).waitFor();
  assert.deepEqual((await simPatches(older)).at(-1), { fallbackStratumPassword: 'hunter2' });
  assert.equal((await simState(older)).restarts, restarts + 1);
  assert.equal(await page.inputValue('#pool-fallbackStratumPassword'), '');
  await page.close();
});

test('restarts after confirmation and resets the session', async () => {
  const page = await openPage(main);
  const restarts = (await simState(main)).restarts;
  await page.click('#restart');
  await page.click('dialog[open] button:text-is("Cancel")');
  await page.waitForTimeout(300);
  assert.equal((await simState(main)).restarts, restarts);
  await page.click('#restart');
  await page.click('dialog[open] button:text-is("Restart")');
  await page.locator('#head-status.st-ok').filter({ hasText: 'Restart sent' }).waitFor();
  assert.equal((await simState(main)).restarts, restarts + 1);

  await page.click('#reset-session');
  await page.locator('#events li span').filter({ hasText: 'Benchmark session reset' }).first().waitFor({ timeout: 10000 });
  await page.close();
});

test('a miner that never answered shows its waiting and offline states', async () => {
  const page = await openPage(silent);
  const notice = page.locator('#dev-notice');
  const { lastError } = await until(async () => (await getJson(`${service.base}/api/device/${silent}`)).body.lastError && (await getJson(`${service.base}/api/device/${silent}`)).body, { what: 'the silent miner to time out' });
  await notice.filter({ hasText: `Offline: ${lastError}` }).waitFor({ timeout: 10000 });
  assert.equal(await page.textContent('#dev-state'), 'Offline');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('labels with markup show as text on the page', async () => {
  const evil = '</script><img src=x onerror=alert(1)>';
  assert.equal((await postJson(`${service.base}/api/devices/rename`, { ip: older, label: evil })).status, 200);
  const page = await openPage(older);
  await page.locator('#dev-label').filter({ hasText: evil }).waitFor();
  assert.equal(await page.title(), `${evil} — Tallyrig`);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a removed miner\'s page says so', async () => {
  const page = await openPage(older);
  assert.equal((await postJson(`${service.base}/api/devices/remove`, { ip: older })).status, 200);
  await page.locator('#not-found').waitFor({ state: 'visible', timeout: 10000 });
  await page.close();
});
