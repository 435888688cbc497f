import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import * as bridge from '../src/bridge.js';
import { App } from '../src/App.jsx';
import { deferred, scriptBridge, store, uiState } from './fixtures.js';

vi.mock('../src/bridge.js', () => ({ invoke: vi.fn(), listen: vi.fn() }));

const onStatusView = () => screen.queryByRole('heading', { name: 'Stores' }) !== null;
const onPairView = () => screen.queryByRole('heading', { name: 'Crateblossom Print' }) !== null;

async function startWith(state, handlers = {}) {
  const io = scriptBridge(bridge, { get_state: () => state, ...handlers });
  render(<App />);
  await waitFor(() => expect(onStatusView() || onPairView()).toBe(true));
  return io;
}

describe('App start-up', () => {
  it('subscribes to agent-state before asking for the state', async () => {
    const answer = deferred();
    const io = scriptBridge(bridge, { get_state: () => answer.promise });
    render(<App />);
    expect(io.order).toEqual(['listen:agent-state', 'invoke:get_state']);
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(document.querySelector('main.app')).not.toBeNull();

    answer.resolve(uiState({ shops: [store('dev-1', 'acme')] }));
    await waitFor(() => expect(onStatusView()).toBe(true));
  });

  it('keeps showing Loading… when get_state fails, until the first event', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const io = scriptBridge(bridge, {
      get_state: () => {
        throw 'agent not ready';
      },
    });
    render(<App />);
    await waitFor(() => expect(warn).toHaveBeenCalled());
    expect(screen.getByText('Loading…')).toBeTruthy();

    act(() => io.emit(uiState()));
    expect(screen.queryByText('Loading…')).toBeNull();
    expect(onPairView()).toBe(true);
  });

  it.each([
    ['no store paired', uiState(), 'pair'],
    ['a pairing with empty ids (paired false)', uiState({ shops: [store('', 'acme')], paired: false }), 'pair'],
    ['one store paired', uiState({ shops: [store('dev-1', 'acme')] }), 'status'],
  ])('shows the %s view choice', async (_name, state, expected) => {
    await startWith(state);
    expect(onPairView()).toBe(expected === 'pair');
    expect(onStatusView()).toBe(expected === 'status');
  });

  it('returns to the pairing view when a snapshot says nothing is paired', async () => {
    const io = await startWith(uiState({ shops: [store('dev-1', 'acme')] }));
    act(() => io.emit(uiState()));
    expect(onPairView()).toBe(true);
    expect(screen.queryByText('Back to connected stores')).toBeNull();
  });
});

describe('App "adding" mode', () => {
  const a = store('dev-a', 'alpha');
  const b = store('dev-b', 'bravo');
  const c = store('dev-c', 'charlie');

  async function addingFrom(shops) {
    const io = await startWith(uiState({ shops }));
    fireEvent.click(screen.getByText('Connect another store'));
    expect(onPairView()).toBe(true);
    expect(screen.getByText('Connect another store. Its labels will print from this computer too.')).toBeTruthy();
    return io;
  }

  it.each([
    ['the same stores again', 'pair', [a, b]],
    ['a store removed', 'pair', [a]],
    ['the stores reordered', 'pair', [b, a]],
    ['a new store added', 'status', [a, b, c]],
    ['a new store replacing a removed one', 'status', [a, c]],
    ['a store with an empty id added', 'pair', [a, b, store('', 'ghost')]],
  ])('after an event with %s shows the %s view', async (_name, expected, shops) => {
    const io = await addingFrom([a, b]);
    act(() => io.emit(uiState({ shops })));
    expect(onPairView()).toBe(expected === 'pair');
    expect(onStatusView()).toBe(expected === 'status');
  });

  it('ends when a pairing command result brings the new store', async () => {
    await addingFrom([a]);
    const io = scriptBridge(bridge, { pair: () => uiState({ shops: [a, b] }) });
    fireEvent.click(screen.getByText('Use a pairing code instead'));
    fireEvent.input(document.getElementById('code'), { target: { value: '123456' } });
    fireEvent.click(screen.getByText('Pair this computer'));
    await waitFor(() => expect(onStatusView()).toBe(true));
    expect(io.commands()).toEqual(['pair']);
  });

  it('ends when a pairing answer names the store it added, also one paired again under its old id', async () => {
    await addingFrom([a]);
    const io = scriptBridge(bridge, {
      pair: () => ({ ...uiState({ shops: [a] }), new_pairing: { device_id: 'dev-a', shop: 'alpha' } }),
    });
    fireEvent.click(screen.getByText('Use a pairing code instead'));
    fireEvent.input(document.getElementById('code'), { target: { value: '123456' } });
    fireEvent.click(screen.getByText('Pair this computer'));
    await waitFor(() => expect(onStatusView()).toBe(true));
    expect(io.commands()).toEqual(['pair']);
  });

  it('stays in the pairing view after a failed pairing', async () => {
    await addingFrom([a]);
    scriptBridge(bridge, {
      pair: () => {
        throw 'That code has expired.';
      },
    });
    fireEvent.click(screen.getByText('Use a pairing code instead'));
    fireEvent.input(document.getElementById('code'), { target: { value: '123456' } });
    fireEvent.click(screen.getByText('Pair this computer'));
    expect(await screen.findByText('That code has expired.')).toBeTruthy();
    expect(onPairView()).toBe(true);
  });

  it('"Back to connected stores" returns to the status view, and the pairing view starts afresh next time', async () => {
    await addingFrom([a]);
    fireEvent.input(document.getElementById('shop'), { target: { value: 'half-typed' } });
    fireEvent.click(screen.getByText('Back to connected stores'));
    expect(onStatusView()).toBe(true);

    fireEvent.click(screen.getByText('Connect another store'));
    expect(document.getElementById('shop').value).toBe('');
  });
});
