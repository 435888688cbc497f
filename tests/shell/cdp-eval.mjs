// Evaluates a JavaScript expression in the agent's page over the Chrome
// DevTools Protocol and prints the value as JSON on stdout.
//
//   node --experimental-websocket cdp-eval.mjs PORT EXPRESSION [TIMEOUT_MS]
//
// The expression may return a promise; its resolved value is printed. A
// thrown error or a rejected promise prints its message on stderr and exits 1.
// Exits 2 when no page of the agent is there yet.
const [port, expression, timeoutArg] = process.argv.slice(2);
const timeoutMs = Number(timeoutArg ?? 15000);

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
ws.onopen = () => {
  ws.send(JSON.stringify({
    id: 1,
    method: 'Runtime.evaluate',
    params: { expression, awaitPromise: true, returnByValue: true },
  }));
};
ws.onmessage = (msg) => {
  const data = JSON.parse(msg.data);
  if (data.id !== 1) return;
  clearTimeout(timer);
  const result = data.result ?? {};
  if (data.error || result.exceptionDetails) {
    const details = result.exceptionDetails;
    console.error(details?.exception?.description ?? details?.text ?? JSON.stringify(data.error));
    ws.close();
    process.exit(1);
  }
  process.stdout.write(JSON.stringify(result.result?.value ?? null));
  ws.close();
  process.exit(0);
};
ws.onerror = (e) => {
  console.error(`DevTools connection failed: ${e.message ?? e}`);
  process.exit(1);
};
