import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A shell object as the desktop window installs it: JSON text both ways.
function fakeShell(answer) {
  const callbacks = [];
  return {
    callbacks,
    invoke: vi.fn(answer),
    onEvent: vi.fn((cb) => callbacks.push(cb)),
    fire(name, json) {
      for (const cb of callbacks) cb(name, json);
    },
  };
}

let bridge;
beforeEach(async () => {
  vi.resetModules();
  bridge = await import('../src/bridge.js');
});
afterEach(() => {
  delete globalThis.crateblossom;
});

describe('bridge.invoke', () => {
  it('sends the arguments as JSON text and resolves with the parsed result', async () => {
    const shell = fakeShell(async () => '{"paired":true,"shops":[]}');
    globalThis.crateblossom = shell;
    await expect(bridge.invoke('unpair', { deviceId: 'dev-1' })).resolves.toEqual({ paired: true, shops: [] });
    expect(shell.invoke).toHaveBeenCalledWith('unpair', '{"deviceId":"dev-1"}');
  });

  it('sends "{}" for a command without arguments and passes a null result through', async () => {
    const shell = fakeShell(async () => 'null');
    globalThis.crateblossom = shell;
    await expect(bridge.invoke('open_pairing_url')).resolves.toBeNull();
    expect(shell.invoke).toHaveBeenCalledWith('open_pairing_url', '{}');
  });

  it.each([
    ['a plain string', 'no pairing in progress'],
    ['an Error', new Error('no pairing in progress')],
  ])("rejects with the command's error string when the shell rejects with %s", async (_name, failure) => {
    globalThis.crateblossom = fakeShell(async () => Promise.reject(failure));
    await expect(bridge.invoke('open_pairing_url')).rejects.toBe('no pairing in progress');
  });

  it('rejects with a clear text when the shell answers with something that is not JSON', async () => {
    globalThis.crateblossom = fakeShell(async () => '<html>');
    await expect(bridge.invoke('get_state')).rejects.toBe(
      'The agent answered "get_state" with something that is not JSON.',
    );
  });

  it('rejects when no shell object is installed', async () => {
    await expect(bridge.invoke('get_state')).rejects.toBe('The desktop bridge is not available.');
  });
});

describe('bridge.listen', () => {
  it('registers with the shell once and delivers parsed payloads of the named event only', () => {
    const shell = fakeShell(async () => 'null');
    globalThis.crateblossom = shell;
    const first = vi.fn();
    const second = vi.fn();
    bridge.listen('agent-state', first);
    const stop = bridge.listen('agent-state', second);
    expect(shell.onEvent).toHaveBeenCalledTimes(1);

    shell.fire('agent-state', '{"version":"1.1.1"}');
    shell.fire('other-event', '{"version":"9"}');
    stop();
    shell.fire('agent-state', '{"version":"1.1.2"}');

    expect(first.mock.calls).toEqual([[{ version: '1.1.1' }], [{ version: '1.1.2' }]]);
    expect(second.mock.calls).toEqual([[{ version: '1.1.1' }]]);
  });

  it('drops an event whose payload is not JSON and keeps listening', () => {
    const shell = fakeShell(async () => 'null');
    globalThis.crateblossom = shell;
    const cb = vi.fn();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    bridge.listen('agent-state', cb);
    shell.fire('agent-state', '{"broken"');
    shell.fire('agent-state', '{"ok":true}');
    expect(cb.mock.calls).toEqual([[{ ok: true }]]);
    expect(warn).toHaveBeenCalledTimes(1);
  });
});
