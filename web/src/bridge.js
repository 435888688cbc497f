// The only module that talks to the desktop shell. Every view goes through
// invoke() and listen(); component tests replace this module whole.
//
// Contract with the shell
// -----------------------
// The shell installs one global object before any page script runs (a
// user script injected at document creation into the main world):
//
//   window.crateblossom = {
//     // Runs the named command with its arguments as JSON object text
//     // ("{}" when there are none). Resolves with the command's result as
//     // JSON text ("null" for a null result). Rejects with the command's
//     // error string (a plain string; an Error whose message is that
//     // string is accepted too).
//     invoke(name: string, argsJson: string): Promise<string>,
//
//     // Registers a callback for every event the agent broadcasts, called
//     // as callback(eventName, payloadJson). Several callbacks may be
//     // registered; each gets every event. Events raised before any
//     // callback is registered may be dropped: the page asks for the
//     // current state with "get_state" once it has subscribed.
//     onEvent(callback: (eventName: string, payloadJson: string) => void): void,
//   };
//
// Only JSON text crosses the boundary, in both directions, so the shell
// needs no knowledge of the payload shapes. The one event today is
// "agent-state", whose payload is the full UI snapshot.
//
// If the shell's transport becomes ready only after the page starts (as
// QWebChannel does), the shell's injected script is expected to hold calls
// and callbacks until it is ready rather than leave the object undefined.

const listeners = new Map();
let attached = false;

function shell() {
  const bridge = globalThis.crateblossom;
  if (!bridge || typeof bridge.invoke !== 'function' || typeof bridge.onEvent !== 'function') {
    return null;
  }
  return bridge;
}

function dispatch(eventName, payloadJson) {
  const callbacks = listeners.get(eventName);
  if (!callbacks || callbacks.size === 0) return;
  let payload;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    console.warn(`Ignored "${eventName}" event whose payload is not JSON.`);
    return;
  }
  for (const cb of [...callbacks]) cb(payload);
}

/**
 * Runs a command in the agent. Resolves with its parsed result; rejects
 * with the command's error string.
 */
export async function invoke(name, args = {}) {
  const bridge = shell();
  if (!bridge) throw 'The desktop bridge is not available.';
  let resultJson;
  try {
    resultJson = await bridge.invoke(name, JSON.stringify(args));
  } catch (err) {
    throw err instanceof Error ? err.message : String(err);
  }
  try {
    return JSON.parse(resultJson);
  } catch {
    throw `The agent answered "${name}" with something that is not JSON.`;
  }
}

/**
 * Calls `cb` with the parsed payload of every event named `eventName`.
 * Returns a function that ends the subscription.
 */
export function listen(eventName, cb) {
  const bridge = shell();
  if (!bridge) {
    console.error('The desktop bridge is not available; no events will arrive.');
    return () => {};
  }
  if (!attached) {
    bridge.onEvent(dispatch);
    attached = true;
  }
  if (!listeners.has(eventName)) listeners.set(eventName, new Set());
  listeners.get(eventName).add(cb);
  return () => listeners.get(eventName)?.delete(cb);
}
