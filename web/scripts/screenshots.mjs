// Renders the built page in headless Chromium with a stub desktop bridge that
// feeds fixed snapshots, and writes one PNG per scene, for a look by eye.
//
//   npm run build && node scripts/screenshots.mjs [dist-dir] [out-dir]
//
// Needs /usr/bin/chromium (Debian package "chromium"). Serves the files on
// 127.0.0.1 only.
import { createServer } from 'node:http';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import puppeteer from 'puppeteer-core';

const here = new URL('..', import.meta.url).pathname;
const dist = resolve(process.argv[2] ?? join(here, 'dist'));
const out = resolve(process.argv[3] ?? join(tmpdir(), 'crateblossom-web-screenshots'));
mkdirSync(out, { recursive: true });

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
    { shop: 'acme-goods' + SUFFIX, device_id: 'd1', id: '3', label: 'Order #1043', printer: 'Zebra_ZP450', status: 'printing', error: null, at_ms: at(14, 2) },
    { shop: 'bolt-supply' + SUFFIX, device_id: 'd2', id: '2', label: 'Order #2210', printer: 'Zebra_ZP450', status: 'error', error: 'The printer or class does not exist.', at_ms: at(13, 58) },
    { shop: 'acme-goods' + SUFFIX, device_id: 'd1', id: '1', label: 'Order #1042', printer: null, status: 'printed', error: null, at_ms: at(13, 51) },
  ],
  update: { state: 'downloading', version: '1.2.0', error: null },
});

const scenes = [
  { name: 'status-light', scheme: 'light', state: statusState },
  {
    name: 'status-dark',
    scheme: 'dark',
    state: { ...statusState, update: { state: 'error', version: null, error: '' } },
  },
  { name: 'pair-first-light', scheme: 'light', state: state({ paired: false, autostart: false }) },
  {
    name: 'pair-code-dark',
    scheme: 'dark',
    state: state({ paired: true, shops: [shop('d1', 'acme-goods', { state: 'online' }, null)] }),
    steps: async (page) => {
      await clickText(page, 'Connect another store');
      await clickText(page, 'Use a pairing code instead');
      await clickText(page, 'Advanced');
      await page.type('#code', '12 34');
      await clickText(page, 'Pair this computer');
    },
  },
  {
    name: 'pair-browser-light',
    scheme: 'light',
    state: state({
      paired: false,
      pairing: {
        state: 'waiting',
        error: null,
        user_code: '4821',
        browser_url: 'https://admin.shopify.com/store/acme-goods/apps/crateblossom/approve?request=7f3a9c',
      },
    }),
    steps: async (page) => {
      await clickText(page, 'Copy');
      await clickText(page, 'Advanced');
    },
  },
];

async function clickText(page, text) {
  const handle = await page.waitForFunction(
    (t) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === t),
    { timeout: 5000 },
    text,
  );
  await handle.asElement().click();
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '') || 'index.html';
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
    await page.setViewport({ width: 600, height: 900, deviceScaleFactor: 1 });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scene.scheme }]);
    // The stub shell: answers commands with the scene's snapshot (pairing
    // commands fail so the error line shows) and never pushes events.
    await page.evaluateOnNewDocument((snapshot) => {
      window.crateblossom = {
        invoke: async (name) => {
          if (name === 'pair' || name === 'pair_via_browser') throw 'Pairing failed: that code has expired.';
          if (name === 'test_print' || name === 'open_pairing_url') return 'null';
          return JSON.stringify(snapshot);
        },
        onEvent: () => {},
      };
    }, scene.state);
    await page.goto(base, { waitUntil: 'networkidle0' });
    await page.waitForSelector('main.app > :not(.centered)');
    if (scene.steps) await scene.steps(page);
    const file = join(out, scene.name + '.png');
    await page.screenshot({ path: file, fullPage: true });
    console.log(file);
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
