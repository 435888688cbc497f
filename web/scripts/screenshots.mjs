// Renders the page with fixed snapshots and writes one PNG per scene, for a
// look by eye. Two renderers:
//
//   node --experimental-websocket scripts/screenshots.mjs --devtools PORT [out-dir]
//     The real program's own web engine (Qt WebEngine), reached through its
//     DevTools port on 127.0.0.1. The program must be running with its window
//     shown (scripts/screenshots at the top of the repository does all of
//     this on a private X display). Each scene swaps the desktop bridge for a
//     stub before the page's scripts run, reloads the page, sets the colour
//     scheme, and captures the window at its own width.
//
//   npm run build && node scripts/screenshots.mjs [dist-dir] [out-dir]
//     Headless Chromium (/usr/bin/chromium, Debian package "chromium") on the
//     built files, served on 127.0.0.1 only.
//
// In both, the stub bridge answers every command with the scene's snapshot
// (pairing commands fail so the error line shows) and never pushes events.
// The paths of the written files are printed, one per line.
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';

const SUFFIX = process.env.CB_SHOP_SUFFIX || '.myshopify.com';
const API = 'https://api.crateblossom.com';
const at = (h, m) => new Date(2024, 4, 2, h, m, 7).getTime();

function state(fields) {
  return {
    version: '1.1.1',
    hostname: 'packing-mac',
    paired: true,
    shops: [],
    default_api_base: API,
    last_api_base: null,
    printers: [],
    log: [],
    autostart: true,
    pairing: { state: 'idle', error: null, user_code: null, browser_url: null },
    update: { state: 'idle', version: null, error: null },
    ...fields,
  };
}

const shop = (id, name, conn, serverDefault, apiBase = API) => ({
  device_id: id,
  shop: name + SUFFIX,
  device_name: 'packing-mac',
  api_base: apiBase,
  conn,
  server_default: serverDefault,
});

const statusState = state({
  shops: [
    shop('d1', 'acme-goods', { state: 'online' }, 'Zebra_ZP450'),
    shop('d2', 'bolt-supply', { state: 'offline', error: 'Could not reach the store (timed out).' }, 'Zebra_ZP450'),
    shop('d3', 'cove-crafts', { state: 'unauthorized' }, null, 'https://staging.crateblossom.test'),
    shop('d4', 'dune-outfitters', null, null),
  ],
  printers: [
    { name: 'Zebra_ZP450', driver: null, is_default: false },
    { name: 'Office_Laser', driver: null, is_default: true },
  ],
  log: [
    {
      shop: `acme-goods${SUFFIX}`,
      device_id: 'd1',
      id: '3',
      label: 'Order #1043',
      printer: 'Zebra_ZP450',
      status: 'printing',
      error: null,
      at_ms: at(14, 2),
    },
    {
      shop: `bolt-supply${SUFFIX}`,
      device_id: 'd2',
      id: '2',
      label: 'Order #2210',
      printer: 'Zebra_ZP450',
      status: 'error',
      error: 'The printer or class does not exist.',
      at_ms: at(13, 58),
    },
    {
      shop: `acme-goods${SUFFIX}`,
      device_id: 'd1',
      id: '1',
      label: 'Order #1042',
      printer: null,
      status: 'printed',
      error: null,
      at_ms: at(13, 51),
    },
  ],
  update: { state: 'downloading', version: '1.2.0', error: null },
});

// Two label printers that keep labels back: one paused in its queue, one out
// of labels (its backend said so and gave up), beside one that prints, and
// the labels in each stage after the spooler took them.
const reason = (keyword, text, { warning = false, blocks = false } = {}) => ({ keyword, text, warning, blocks });
const followed = (id, label, printer, stage, stageText, minute, shopName = 'acme-goods', device = 'd1') => ({
  shop: shopName + SUFFIX,
  device_id: device,
  id,
  label,
  printer,
  status: 'printed',
  error: null,
  at_ms: at(14, minute),
  cups_job: 100 + Number(id),
  stage,
  stage_text: stageText,
  stage_detail: null,
});
const printerTroubleState = state({
  shops: [
    shop('d1', 'acme-goods', { state: 'online' }, 'Zebra_ZP450'),
    shop('d2', 'bolt-supply', { state: 'online' }, 'Rollo_Wireless'),
  ],
  printers: [
    {
      name: 'Zebra_ZP450',
      driver: null,
      is_default: false,
      state: 'stopped',
      accepting: true,
      reasons: [reason('paused', 'paused', { blocks: true })],
      waiting: 2,
    },
    {
      name: 'Rollo_Wireless',
      driver: null,
      is_default: false,
      state: 'stopped',
      accepting: true,
      reasons: [
        reason('media-empty', 'out of labels', { blocks: true }),
        reason('marker-supply-low', 'toner or ribbon low', { warning: true }),
      ],
      waiting: 1,
    },
    { name: 'Office_Laser', driver: null, is_default: true, state: 'idle', accepting: true, reasons: [], waiting: 0 },
  ],
  log: [
    followed('6', 'Order #1045', 'Zebra_ZP450', 'paused', 'Waiting — printer paused', 12),
    followed('5', 'Order #2212', 'Rollo_Wireless', 'out_of_labels', 'Stopped — out of labels', 11, 'bolt-supply', 'd2'),
    followed('4', 'Order #1044', 'Zebra_ZP450', 'paused', 'Waiting — printer paused', 10),
    followed('3', 'Order #2211', 'Rollo_Wireless', 'cancelled', 'Cancelled in the print queue', 8, 'bolt-supply', 'd2'),
    followed('2', 'Order #1043', 'Office_Laser', 'printed', 'Printed', 5),
    followed('1', 'Order #1042', 'Zebra_ZP450', 'sent', 'Sent to printer', 4),
  ],
});

const browserPairing = {
  state: 'waiting',
  error: null,
  user_code: '4821-7730',
  browser_url: 'https://admin.shopify.com/store/acme-goods/apps/crateblossom/approve?request=7f3a9c',
};

// A failed update whose reason holds a long address, as a feed or download
// failure reports it.
const longUpdateError =
  'Could not check for updates (download failed: https://api.crateblossom.com/downloads/print-agent/' +
  'crateblossom-print-1.2.0-linux-x86_64.tar.gz.minisig answered HTTP 403; signature ' +
  'RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3Q1Wd5Vj6YS3BXXHoH6ymZtdGFr6TxTfpXw0vaHjd7nMHZcg). Try again.';

// Steps are what a person does: click a button by its text, or type into a
// field (with the input event the page listens to). A scene `atWindowSize`
// is captured as the window shows it, scrolled to the bottom, instead of
// grown to the whole page.
const scenes = [
  { name: 'status-light', scheme: 'light', state: statusState },
  { name: 'printers-stopped-light', scheme: 'light', state: printerTroubleState },
  { name: 'printers-stopped-dark', scheme: 'dark', state: printerTroubleState },
  {
    name: 'status-dark',
    scheme: 'dark',
    state: { ...statusState, update: { state: 'error', version: null, error: '' } },
  },
  { name: 'pair-first-light', scheme: 'light', state: state({ paired: false, autostart: false }) },
  { name: 'pair-first-dark', scheme: 'dark', state: state({ paired: false, autostart: false }) },
  {
    name: 'pair-code-dark',
    scheme: 'dark',
    state: state({ paired: true, shops: [shop('d1', 'acme-goods', { state: 'online' }, null)] }),
    steps: [
      { click: 'Connect another store' },
      { click: 'Use a pairing code instead' },
      { click: 'Advanced' },
      { type: ['#code', '12 34'] },
      { click: 'Pair this computer' },
    ],
  },
  {
    name: 'pair-browser-light',
    scheme: 'light',
    state: state({ paired: false, pairing: browserPairing }),
    steps: [{ click: 'Advanced' }, { click: 'Copy' }],
  },
  {
    name: 'pair-browser-dark',
    scheme: 'dark',
    state: state({
      paired: false,
      pairing: {
        ...browserPairing,
        state: 'error',
        error: "Couldn't open your browser (xdg-open exited with status 3). Copy the link below and open it yourself.",
      },
    }),
  },
  {
    name: 'status-update-error-light',
    scheme: 'light',
    atWindowSize: true,
    state: { ...statusState, update: { state: 'error', version: null, error: longUpdateError } },
  },
  {
    name: 'status-update-error-dark',
    scheme: 'dark',
    atWindowSize: true,
    state: { ...statusState, update: { state: 'error', version: null, error: longUpdateError } },
  },
  {
    name: 'pair-browser-window-light',
    scheme: 'light',
    atWindowSize: true,
    state: state({ paired: false, pairing: { ...browserPairing, user_code: 'WXYZ-8888' } }),
  },
];

// Installs the stub desktop bridge; runs in the page before its own scripts.
function installStub(snapshot) {
  const api = Object.freeze({
    stub: true,
    invoke: async (name) => {
      if (name === 'pair' || name === 'pair_via_browser') throw 'Pairing failed: that code has expired.';
      if (name === 'test_print' || name === 'open_pairing_url') return 'null';
      return JSON.stringify(snapshot);
    },
    onEvent: () => () => {},
  });
  Object.defineProperty(window, 'crateblossom', { value: api, enumerable: false, writable: false });
}

// Runs in the page: performs one step, waiting up to 5 s for its control.
async function pageStep(step) {
  const text = (el) => el.textContent.replace(/\s+/g, ' ').trim();
  const find = () =>
    step.click
      ? [...document.querySelectorAll('button')].find((b) => text(b) === step.click)
      : document.querySelector(step.type[0]);
  const until = Date.now() + 5000;
  let el = find();
  while (!el && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 50));
    el = find();
  }
  if (!el) throw new Error(`step ${JSON.stringify(step)}: control not on screen`);
  if (step.click) {
    el.click();
  } else {
    el.focus();
    el.value = step.type[1];
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }
  // Let the view settle (renders, and the stub's answers) before the next step.
  await new Promise((r) => setTimeout(r, 150));
  return true;
}

// ---------------------------------------------------------------- DevTools

class Cdp {
  static async connect(port) {
    const deadline = Date.now() + 60000;
    for (;;) {
      try {
        const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
        const page = targets.find((t) => t.type === 'page' && t.url.startsWith('crateblossom://app/'));
        if (page) return await new Cdp().open(page.webSocketDebuggerUrl);
      } catch {
        // Not listening yet.
      }
      if (Date.now() > deadline) throw new Error(`no page of the agent on DevTools port ${port}`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  open(url) {
    this.nextId = 1;
    this.calls = new Map();
    this.waiters = [];
    this.ws = new WebSocket(url);
    this.ws.onmessage = (msg) => {
      const data = JSON.parse(msg.data);
      if (data.id !== undefined) {
        const call = this.calls.get(data.id);
        this.calls.delete(data.id);
        if (data.error) call?.reject(new Error(`${call.method}: ${data.error.message}`));
        else call?.resolve(data.result);
      } else {
        for (const w of this.waiters.splice(0)) {
          if (w.method === data.method) w.resolve(data.params);
          else this.waiters.push(w);
        }
      }
    };
    return new Promise((ok, fail) => {
      this.ws.onopen = () => ok(this);
      this.ws.onerror = (e) => fail(new Error(`DevTools connection failed: ${e.message ?? e}`));
    });
  }

  send(method, params = {}) {
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.calls.set(id, { resolve, reject, method }));
  }

  next(method) {
    return new Promise((resolve) => this.waiters.push({ method, resolve }));
  }

  async evaluate(fn, ...args) {
    const expression = `(${fn})(${args.map((a) => JSON.stringify(a)).join(', ')})`;
    const { result, exceptionDetails } = await this.send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
    });
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  }

  close() {
    this.ws.close();
  }
}

async function waitInPage(cdp, fn, what) {
  const until = Date.now() + 30000;
  while (!(await cdp.evaluate(fn))) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Clicks a button with the mouse, as a person does: the page sees a trusted
// click with user activation (which the clipboard, for one, asks for).
async function realClick(cdp, label) {
  const centre = await cdp.evaluate(async (text) => {
    const norm = (el) => el.textContent.replace(/\s+/g, ' ').trim();
    const until = Date.now() + 5000;
    for (;;) {
      const b = [...document.querySelectorAll('button')].find((el) => norm(el) === text);
      if (b) {
        b.scrollIntoView({ block: 'center' });
        const r = b.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      }
      if (Date.now() > until) return null;
      await new Promise((r) => setTimeout(r, 50));
    }
  }, label);
  if (!centre) throw new Error(`no button "${label}" on screen`);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await cdp.send('Input.dispatchMouseEvent', { type, x: centre.x, y: centre.y, button: 'left', clickCount: 1 });
  }
  await new Promise((r) => setTimeout(r, 150));
}

async function shootThroughDevtools(port, out) {
  const cdp = await Cdp.connect(port);
  await cdp.send('Page.enable');
  await cdp.send('Runtime.enable');
  const width = await cdp.evaluate(() => window.innerWidth);
  let stubScript = null;
  try {
    for (const scene of scenes) {
      if (stubScript) await cdp.send('Page.removeScriptToEvaluateOnNewDocument', { identifier: stubScript });
      ({ identifier: stubScript } = await cdp.send('Page.addScriptToEvaluateOnNewDocument', {
        source: `(${installStub})(${JSON.stringify(scene.state)});`,
      }));
      await cdp.send('Emulation.setEmulatedMedia', {
        features: [{ name: 'prefers-color-scheme', value: scene.scheme }],
      });
      await cdp.send('Emulation.clearDeviceMetricsOverride');
      const loaded = cdp.next('Page.loadEventFired');
      await cdp.send('Page.reload', { ignoreCache: true });
      await loaded;
      // The program's own bridge is defined at document creation too; if it
      // won, the picture would show the program's real (empty) state.
      if (!(await cdp.evaluate(() => window.crateblossom && window.crateblossom.stub === true))) {
        throw new Error('the stub bridge was not installed before the page started');
      }
      await waitInPage(cdp, () => !!document.querySelector('main.app > :not(.centered)'), 'the first view');
      for (const step of scene.steps ?? []) {
        if (step.click) await realClick(cdp, step.click);
        else await cdp.evaluate(pageStep, step);
      }
      if (scene.atWindowSize) {
        await cdp.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      } else {
        // Grow the viewport to the whole page so one picture shows everything.
        const height = await cdp.evaluate(() =>
          Math.ceil(Math.max(document.documentElement.scrollHeight, document.body.scrollHeight)),
        );
        await cdp.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
      }
      await new Promise((r) => setTimeout(r, 300));
      const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' });
      const file = join(out, `${scene.name}.png`);
      writeFileSync(file, Buffer.from(data, 'base64'));
      console.log(file);
    }
  } finally {
    if (stubScript) await cdp.send('Page.removeScriptToEvaluateOnNewDocument', { identifier: stubScript });
    await cdp.send('Emulation.clearDeviceMetricsOverride').catch(() => {});
    cdp.close();
  }
}

// ---------------------------------------------------------------- Chromium

async function shootWithChromium(dist, out) {
  const { default: puppeteer } = await import('puppeteer-core');
  const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
  };
  const server = createServer((req, res) => {
    const path =
      normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '') || 'index.html';
    if (path.startsWith('..')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(join(dist, path));
      res.writeHead(200, { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const base = `http://127.0.0.1:${server.address().port}/`;

  const profile = mkdtempSync(join(tmpdir(), 'cb-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--user-data-dir=${profile}`,
    ],
  });

  try {
    for (const scene of scenes) {
      const page = await browser.newPage();
      await page.setViewport({ width: 480, height: 680, deviceScaleFactor: 1 });
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scene.scheme }]);
      await page.evaluateOnNewDocument(installStub, scene.state);
      await page.goto(base, { waitUntil: 'networkidle0' });
      await page.waitForSelector('main.app > :not(.centered)');
      for (const step of scene.steps ?? []) await page.evaluate(pageStep, step);
      const file = join(out, `${scene.name}.png`);
      await page.screenshot({ path: file, fullPage: true });
      console.log(file);
      await page.close();
    }
  } finally {
    await browser.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

const here = new URL('..', import.meta.url).pathname;
const args = process.argv.slice(2);
if (args[0] === '--devtools') {
  const port = Number(args[1]);
  if (!Number.isInteger(port) || port <= 0 || port > 65535) {
    console.error('usage: screenshots.mjs --devtools PORT [out-dir]');
    process.exit(2);
  }
  const out = resolve(args[2] ?? mkdtempSync(join(tmpdir(), 'crateblossom-screenshots-')));
  mkdirSync(out, { recursive: true });
  await shootThroughDevtools(port, out);
} else {
  const dist = resolve(args[0] ?? join(here, 'dist'));
  const out = resolve(args[1] ?? join(tmpdir(), 'crateblossom-web-screenshots'));
  mkdirSync(out, { recursive: true });
  await shootWithChromium(dist, out);
}
