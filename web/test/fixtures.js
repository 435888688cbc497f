// Snapshot builders and a scripted stand-in for the desktop bridge. The
// snapshots have the agent's exact shape so the views are tested against
// what the agent really sends.
import { SHOP_SUFFIX } from '../src/constants.js';

export const DEFAULT_API = 'https://api.crateblossom.com';

export function domain(name) {
  return name + SHOP_SUFFIX;
}

export function store(
  id,
  name,
  { conn = { state: 'online' }, serverDefault = null, apiBase = DEFAULT_API, journalWarning = null } = {},
) {
  return {
    device_id: id,
    shop: domain(name),
    device_name: 'packing-mac',
    api_base: apiBase,
    conn,
    server_default: serverDefault,
    journal_warning: journalWarning,
  };
}

export function printer(name, isDefault = false, fields = {}) {
  return {
    name,
    driver: null,
    is_default: isDefault,
    state: 'idle',
    accepting: true,
    reasons: [],
    waiting: 0,
    ...fields,
  };
}

/** One printer-state reason as the agent words it. */
export function reason(keyword, text, { warning = false, blocks = false } = {}) {
  return { keyword, text, warning, blocks };
}

export function job(fields = {}) {
  return {
    shop: domain('acme'),
    device_id: 'dev-1',
    id: 'job-1',
    label: 'Order #1001',
    printer: null,
    status: 'printed',
    error: null,
    at_ms: 0,
    cups_job: null,
    stage: null,
    stage_text: null,
    stage_detail: null,
    ...fields,
  };
}

export function uiState(fields = {}) {
  const shops = fields.shops ?? [];
  return {
    version: '1.1.1',
    hostname: 'packing-mac',
    paired: shops.length > 0,
    shops,
    default_api_base: DEFAULT_API,
    last_api_base: null,
    printers: [],
    log: [],
    autostart: false,
    pairing: { state: 'idle', error: null, user_code: null, browser_url: null },
    update: { state: 'idle', version: null, error: null },
    ...fields,
  };
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Wires the mocked bridge module: `handlers` maps command names to functions
 * (args) => result (or a promise). Unlisted commands reject like the shell.
 * Returns the recorded calls and a way to push "agent-state" events.
 */
export function scriptBridge(bridge, handlers = {}) {
  const calls = [];
  const order = [];
  const subscribers = [];
  bridge.listen.mockImplementation((name, cb) => {
    order.push(`listen:${name}`);
    subscribers.push({ name, cb });
    return () => {};
  });
  bridge.invoke.mockImplementation(async (name, args) => {
    order.push(`invoke:${name}`);
    calls.push({ name, args });
    const handler = handlers[name];
    if (!handler) throw `unknown command ${name}`;
    return handler(args);
  });
  return {
    calls,
    order,
    commands: () => calls.map((c) => c.name),
    emit(payload) {
      for (const s of subscribers) if (s.name === 'agent-state') s.cb(payload);
    },
  };
}
