import { readFileSync } from 'node:fs';

// Evaluates a JavaScript expression in the agent's page over the Chrome
// DevTools Protocol and prints the value as JSON on stdout.
//
//   node --experimental-websocket cdp-eval.mjs PORT EXPRESSION [TIMEOUT_MS]
//
// The expression may return a promise; its resolved value is printed. A
// thrown error or a rejected promise prints its message on stderr and exits 1.
// Exits 2 when no page of the agent is there yet.
//
// In the same DevTools session, before the expression:
//   CDP_EVAL_PRELOAD=FILE          evaluates the script in FILE (too large for
//                                  a command line, such as a test library)
//   CDP_EVAL_COLOR_SCHEME=dark     emulates prefers-color-scheme (light or
//                                  dark) while the expression runs
const [port, expression, timeoutArg] = process.argv.slice(2);
const timeoutMs = Number(timeoutArg ?? 15000);
const preload = process.env.CDP_EVAL_PRELOAD;
const colorScheme = process.env.CDP_EVAL_COLOR_SCHEME;

async function pageTarget() {
  const res = await fetch(`http://127.0.0.1:${port}/json/list`);
  const targets = await res.json();
  return targets.find((t) => t.type === 'page' && t.url.startsWith('crateblossom://app/'));
}

let target;
try {
  target = await pageTarget();
} catch (e) {
  console.error(`no DevTools endpoint on port ${port}: ${e.message}`);
  process.exit(2);
}
if (!target) {
  console.error('the agent page is not loaded');
  process.exit(2);
}

const ws = new WebSocket(target.webSocketDebuggerUrl);
const timer = setTimeout(() => {
  console.error(`no answer within ${timeoutMs} ms`);
  process.exit(1);
}, timeoutMs);
let nextId = 1;
const pending = new Map();
function send(method, params) {
  const id = nextId++;
  ws.send(JSON.stringify({ id, method, params }));
  return new Promise((resolve) => pending.set(id, resolve));
}

function fail(message) {
  clearTimeout(timer);
  console.error(message);
  ws.close();
  process.exit(1);
}

// The value of a Runtime.evaluate answer, or the error it reports.
function evaluated(data) {
  const result = data.result ?? {};
  if (data.error || result.exceptionDetails) {
    const details = result.exceptionDetails;
    fail(details?.exception?.description ?? details?.text ?? JSON.stringify(data.error));
  }
  return result.result?.value ?? null;
}

ws.onopen = async () => {
  // While the page navigates, the target already has its address but the
  // document is still the engine's empty one, without the bridge.
  const here = evaluated(await send('Runtime.evaluate', { expression: 'location.href', returnByValue: true }));
  if (typeof here !== 'string' || !here.startsWith('crateblossom://app/')) {
    clearTimeout(timer);
    console.error('the agent page is not loaded');
    ws.close();
    process.exit(2);
  }
  if (colorScheme) {
    const answer = await send('Emulation.setEmulatedMedia', {
      features: [{ name: 'prefers-color-scheme', value: colorScheme }],
    });
    if (answer.error) fail(`cannot emulate ${colorScheme}: ${JSON.stringify(answer.error)}`);
  }
  if (preload) {
    const source = readFileSync(preload, 'utf8');
    evaluated(await send('Runtime.evaluate', { expression: source, returnByValue: true }));
  }
  const value = evaluated(await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }));
  clearTimeout(timer);
  process.stdout.write(JSON.stringify(value));
  ws.close();
  process.exit(0);
};
ws.onmessage = (msg) => {
  const data = JSON.parse(msg.data);
  const resolve = pending.get(data.id);
  if (!resolve) return;
  pending.delete(data.id);
  resolve(data);
};
ws.onerror = (e) => {
  console.error(`DevTools connection failed: ${e.message ?? e}`);
  process.exit(1);
};
