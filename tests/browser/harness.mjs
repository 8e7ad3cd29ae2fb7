// Test harness of the browser tests: starts the miner simulator and the real service on free
// loopback ports with a temporary data folder, and a headless Chromium (Debian's, never a
// downloaded one) with a fresh profile. Everything talks to 127.0.0.1 only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = process.env.TALLYRIG_BUILD_DIR || path.join(ROOT, 'build');
export const TALLYRIG_BIN = process.env.TALLYRIG_BIN || path.join(BUILD, 'tallyrig');
export const SIM_BIN = process.env.TALLYRIG_SIM_BIN || path.join(BUILD, 'tools', 'tallyrig-sim');
export const CHROMIUM = process.env.TALLYRIG_CHROMIUM || '/usr/bin/chromium';
export const SCREENSHOT_DIR = path.join(BUILD, 'screenshots');
export const README_SCREENSHOT_DIR = path.join(ROOT, 'docs', 'screenshots');

// The mixed fleet of the demo and of the screenshots, in fleet order.
export const MIXED_FLEET = [
  ['healthy', 'Living room'],
  ['hot-vr', 'Garage'],
  ['unstable', 'Office shelf'],
  ['hot-asic', 'Attic'],
  ['underperforming', 'Basement'],
  ['flaky', 'Workshop'],
  ['silent', 'Shed'],
  ['healthy@v2.10', 'Kitchen'],
];

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `fn` until it returns a truthy value; throws `what` after `timeoutMs`.
export async function until(fn, { timeoutMs = 15000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    await sleep(intervalMs);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A child process whose output is kept for failure messages. stop() ends it and waits.
class Child {
  constructor(bin, args, env) {
    this.output = '';
    this.proc = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
    this.proc.stdout.on('data', (d) => { this.output += d; });
    this.proc.stderr.on('data', (d) => { this.output += d; });
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// Starts the simulator with one miner per item ("profile" or "profile@firmware"). Resolves to
// {child, miners: [{index, addr, profile, firmware}]} once it printed "ready".
export async function startSim(items, { seed = 7 } = {}) {
  const child = new Child(SIM_BIN, ['--miners', items.join(','), '--seed', String(seed)], {});
  await until(() => child.output.includes('ready\n') || child.proc.exitCode !== null, { timeoutMs: 15000, what: 'the simulator' });
  if (!child.output.includes('ready\n')) throw new Error(`simulator failed: ${child.output}`);
  const miners = [];
  for (const line of child.output.split('\n')) {
    const m = /^miner (\d+) (\S+) (\S+) (\S+)$/.exec(line.trim());
    if (m) miners.push({ index: Number(m[1]), addr: m[2], profile: m[3], firmware: m[4] });
  }
  return { child, miners };
}

// Starts the service with `devices` ([{ip, label}]) configured, polling every `pollInterval` s.
export async function startService(devices, { pollInterval = 1, dataDir, port } = {}) {
  const dir = dataDir || tempDir('tallyrig-browser-');
  if (!dataDir) {
    fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ devices, poll_interval: pollInterval }, null, 2));
  }
  const chosen = port || await freePort();
  const child = new Child(TALLYRIG_BIN, [], {
    TALLYRIG_DATA_DIR: dir,
    HOST: '127.0.0.1',
    PORT: String(chosen),
    MDNS_ENABLED: '0',
    TALLYRIG_OPEN_BROWSER: '0',
  });
  await until(async () => (await portOpen(chosen)) || child.proc.exitCode !== null, { timeoutMs: 15000, what: 'the service' });
  if (child.proc.exitCode !== null) throw new Error(`service failed: ${child.output}`);
  return {
    child,
    port: chosen,
    dataDir: dir,
    base: `http://127.0.0.1:${chosen}`,
    // Stops the service; `removeData` also removes its data folder.
    async stop({ removeData = false } = {}) {
      await child.stop();
      if (removeData) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function getJson(url) {
  const res = await fetch(url, { cache: 'no-store' });
  return { status: res.status, body: await res.json() };
}

export async function postJson(url, body) {
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

export const simState = async (addr) => (await getJson(`http://${addr}/__sim/state`)).body;

// The PATCH bodies a simulated miner received, parsed.
export async function simPatches(addr) {
  return (await simState(addr)).patches.map((p) => JSON.parse(p.body));
}

// Waits until the service has telemetry for every listed address.
export async function waitForTelemetry(base, addrs, { samples = 1, timeoutMs = 20000 } = {}) {
  await until(async () => {
    const { body } = await getJson(`${base}/api/devices`);
    return addrs.every((ip) => {
      const d = body.find((x) => x.ip === ip);
      return d && d.metrics && Array.isArray(d.history) && d.history.length >= samples;
    });
  }, { timeoutMs, what: `telemetry of ${addrs.join(', ')}` });
}

const BROWSER_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
];

// A headless Chromium with a new empty profile. The page keeps the console errors and uncaught
// exceptions it saw in `page.problems`, and any native dialog (alert, confirm) in `page.dialogs`.
export async function launchBrowser() {
  const profile = tempDir('tallyrig-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: BROWSER_ARGS,
    viewport: { width: 1440, height: 900 },
  });
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.problems = [];
      page.dialogs = [];
      page.on('console', (msg) => {
        if (msg.type() === 'error') page.problems.push(`console: ${msg.text()}`);
      });
      page.on('pageerror', (err) => page.problems.push(`exception: ${err.message}`));
      page.on('dialog', async (dialog) => {
        page.dialogs.push(`${dialog.type()}: ${dialog.message()}`);
        await dialog.dismiss();
      });
      return page;
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// When the README's screenshots are being made (TALLYRIG_UPDATE_SCREENSHOTS=1), waits until the
// service is past its warming-up period for the listed miners, so that the pictures show the
// recommendations a user sees; otherwise returns at once.
export async function settleForScreenshots(base, addrs) {
  if (process.env.TALLYRIG_UPDATE_SCREENSHOTS !== '1') return;
  await until(async () => {
    const { body } = await getJson(`${base}/api/devices`);
    return body.filter((d) => addrs.includes(d.ip))
      .every((d) => !(d.recommendations || []).some((r) => r.id === 'warming_up'));
  }, { timeoutMs: 300000, intervalMs: 2000, what: 'the end of the warming-up period' });
}

// Saves a screenshot under build/screenshots/, and under docs/screenshots/ too when
// TALLYRIG_UPDATE_SCREENSHOTS=1.
export async function saveScreenshot(page, name, { fullPage = false } = {}) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, name);
  await page.screenshot({ path: file, fullPage });
  if (process.env.TALLYRIG_UPDATE_SCREENSHOTS === '1') {
    fs.mkdirSync(README_SCREENSHOT_DIR, { recursive: true });
    fs.copyFileSync(file, path.join(README_SCREENSHOT_DIR, name));
  }
  return file;
}

// The number of pixels of the canvas inside `selector` that have about the colour `hex`
// ("#3ddc84"): a chart's series line is drawn when its colour shows up.
export async function canvasPixels(page, selector, hex) {
  return page.evaluate(([sel, color]) => {
    const canvas = document.querySelector(`${sel} canvas`);
    if (!canvas || !canvas.width || !canvas.height) return 0;
    const want = [1, 3, 5].map((i) => parseInt(color.slice(i, i + 2), 16));
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] > 200 && Math.abs(data[i] - want[0]) < 24 && Math.abs(data[i + 1] - want[1]) < 24 && Math.abs(data[i + 2] - want[2]) < 24) count += 1;
    }
    return count;
  }, [selector, hex]);
}
