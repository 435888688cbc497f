import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import * as bridge from '../src/bridge.js';
import { SHOP_SUFFIX } from '../src/constants.js';
import { PairView } from '../src/PairView.jsx';
import { DEFAULT_API, deferred, scriptBridge, store, uiState } from './fixtures.js';

vi.mock('../src/bridge.js', () => ({ invoke: vi.fn(), listen: vi.fn() }));

const URL = 'https://admin.shopify.com/store/acme/apps/crateblossom/approve?code=WXYZ';

function show(state, { cancelable = !!state.paired, onUpdate = vi.fn(), onBack = vi.fn() } = {}) {
  const view = render(<PairView ui={state} cancelable={cancelable} onUpdate={onUpdate} onBack={onBack} />);
  return { ...view, onUpdate, onBack };
}

const button = (name) => screen.getByRole('button', { name });
const field = (id) => document.getElementById(id);
const type = (id, value) => fireEvent.input(field(id), { target: { value } });

function waiting(fields = {}) {
  return uiState({
    pairing: { state: 'waiting', error: null, user_code: '4821', browser_url: URL, ...fields },
  });
}

// Replaces a navigator or document member for one test.
const restorers = [];
function stub(target, key, value) {
  const own = Object.getOwnPropertyDescriptor(target, key);
  Object.defineProperty(target, key, { value, configurable: true, writable: true });
  restorers.push(() => (own ? Object.defineProperty(target, key, own) : delete target[key]));
}
afterEach(() => {
  while (restorers.length) restorers.pop()();
  vi.useRealTimers();
});

describe('PairView forms', () => {
  it('on the first pairing offers no way back and says so', () => {
    show(uiState());
    expect(screen.getByText('Connect this computer to your store to print shipping labels.')).toBeTruthy();
    expect(screen.queryByText('Back to connected stores')).toBeNull();
    expect(document.querySelector('.brand-mark').textContent).toBe('C');
    expect(document.querySelector('.pair > .footer').textContent).toBe('v1.1.1');
  });

  it('when adding a store offers the way back', () => {
    const { onBack } = show(uiState({ shops: [store('dev-1', 'acme')] }));
    expect(screen.getByText('Connect another store. Its labels will print from this computer too.')).toBeTruthy();
    fireEvent.click(button('Back to connected stores'));
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['empty', ''],
    ['only spaces', '   '],
    ['a tab and a newline', '\t\n'],
  ])('a shop field that is %s shows the shop-address error and sends nothing', (_name, value) => {
    const io = scriptBridge(bridge, {});
    show(uiState());
    expect(field('shop').placeholder).toBe('myshop' + SHOP_SUFFIX);
    type('shop', value);
    fireEvent.click(button('Connect via Shopify'));
    expect(screen.getByText('Enter your store\u2019s ' + SHOP_SUFFIX + ' address.').className).toBe('error');
    expect(io.calls).toEqual([]);
  });

  it('sends the shop trimmed and the server field untrimmed, and hands the result to the root', async () => {
    const result = waiting();
    const io = scriptBridge(bridge, { pair_via_browser: () => result });
    const { onUpdate } = show(uiState());
    fireEvent.click(button('Advanced'));
    type('server', '  https://staging.example.test/ ');
    type('shop', '  acme' + SHOP_SUFFIX + ' ');
    fireEvent.submit(field('shop').form);
    expect(io.calls).toEqual([
      { name: 'pair_via_browser', args: { shop: 'acme' + SHOP_SUFFIX, apiBase: '  https://staging.example.test/ ' } },
    ]);
    await waitFor(() => expect(onUpdate).toHaveBeenCalledWith(result));
  });

  it.each([
    ['five digits', '12345'],
    ['seven digits', '1234567'],
    ['digits with an inner space', '123 456'],
    ['a leading space eating the sixth digit', ' 12345'],
    ['Arabic-Indic digits', '٠١٢٣٤٥'],
    ['full-width digits', '１２３４５６'],
    ['a letter', '12345a'],
    ['nothing', ''],
  ])('the code form rejects %s', (_name, code) => {
    const io = scriptBridge(bridge, {});
    show(uiState());
    fireEvent.click(button('Use a pairing code instead'));
    type('code', code);
    fireEvent.click(button('Pair this computer'));
    expect(screen.getByText('Enter the 6-digit code from the dashboard.')).toBeTruthy();
    expect(io.calls).toEqual([]);
  });

  it('accepts six digits and sends them trimmed, with the server field untrimmed', async () => {
    const io = scriptBridge(bridge, { pair: () => uiState({ shops: [store('dev-1', 'acme')] }) });
    const { onUpdate } = show(uiState({ last_api_base: 'https://eu.crateblossom.test' }));
    fireEvent.click(button('Use a pairing code instead'));
    const code = field('code');
    expect([code.maxLength, code.inputMode, code.getAttribute('autocomplete'), code.placeholder]).toEqual([
      6,
      'numeric',
      'one-time-code',
      '000000',
    ]);
    type('code', ' 042042 ');
    fireEvent.click(button('Advanced'));
    type('server', field('server').value + ' ');
    fireEvent.click(button('Pair this computer'));
    expect(io.calls).toEqual([{ name: 'pair', args: { code: '042042', apiBase: 'https://eu.crateblossom.test ' } }]);
    await waitFor(() => expect(onUpdate).toHaveBeenCalledTimes(1));
  });

  it.each([
    ['the last API base when there is one', 'https://eu.crateblossom.test', 'https://eu.crateblossom.test'],
    ['the default API base when there is none', null, DEFAULT_API],
    ['the default API base when the last one is empty', '', DEFAULT_API],
  ])('the server field starts with %s', (_name, last, expected) => {
    show(uiState({ last_api_base: last }));
    expect(field('server')).toBeNull();
    fireEvent.click(button('Advanced'));
    expect(field('server').value).toBe(expected);
    expect(screen.getByText('Leave as-is unless you were told otherwise.')).toBeTruthy();
    fireEvent.click(button('Hide advanced'));
    expect(field('server')).toBeNull();
  });

  it('keeps typed values and clears the error when switching forms', () => {
    scriptBridge(bridge, {});
    show(uiState());
    type('shop', 'acme');
    fireEvent.click(button('Use a pairing code instead'));
    type('code', '12');
    fireEvent.click(button('Pair this computer'));
    expect(screen.getByText('Enter the 6-digit code from the dashboard.')).toBeTruthy();
    fireEvent.click(button('Back to Connect via Shopify'));
    expect(screen.queryByText('Enter the 6-digit code from the dashboard.')).toBeNull();
    expect(field('shop').value).toBe('acme');
    fireEvent.click(button('Use a pairing code instead'));
    expect(field('code').value).toBe('12');
  });

  it('while a pairing runs, guards it but leaves the form switch, Advanced and the way back state as stated', async () => {
    const running = deferred();
    const io = scriptBridge(bridge, { pair_via_browser: () => running.promise });
    show(uiState({ shops: [store('dev-1', 'acme')] }));
    type('shop', 'acme');
    fireEvent.click(button('Connect via Shopify'));
    const submit = button('Starting…');
    expect(submit.disabled).toBe(true);
    expect(field('shop').disabled).toBe(true);
    expect(button('Back to connected stores').disabled).toBe(true);
    expect(button('Use a pairing code instead').disabled).toBe(false);
    expect(button('Advanced').disabled).toBe(false);
    fireEvent.submit(field('shop').form);
    expect(io.commands()).toEqual(['pair_via_browser']);

    fireEvent.click(button('Advanced'));
    expect(field('server').disabled).toBe(true);
    fireEvent.click(button('Use a pairing code instead'));
    expect(button('Pairing…').disabled).toBe(true);

    running.reject('Could not reach the store.');
    expect(await screen.findByText('Could not reach the store.')).toBeTruthy();
    expect(button('Pair this computer').disabled).toBe(false);
  });

  it('shows a flow error without an approval link above the forms', () => {
    show(
      uiState({
        pairing: { state: 'error', error: 'The store declined the request.', user_code: null, browser_url: null },
      }),
    );
    expect(screen.getByText('The store declined the request.').className).toBe('error');
    expect(field('shop')).not.toBeNull();
    expect(field('pairing-link')).toBeNull();
  });
});

describe('PairView browser mode', () => {
  it('shows the code, the link and the prompt, and hides the forms and the way back', () => {
    show({ ...waiting(), shops: [store('dev-1', 'acme')], paired: true });
    expect(screen.getByText('Approve this computer in the browser window that just opened.')).toBeTruthy();
    expect(document.querySelector('.user-code').textContent).toBe('4821');
    expect(field('pairing-link').value).toBe(URL);
    expect(field('pairing-link').readOnly).toBe(true);
    expect(field('shop')).toBeNull();
    expect(screen.queryByText('Back to connected stores')).toBeNull();
    expect(screen.queryByText('Connect another store. Its labels will print from this computer too.')).toBeNull();
    fireEvent.click(button('Advanced'));
    expect(field('server').disabled).toBe(true);
  });

  it('a flow error that still has the link stays in browser mode, with the error in place of the prompt', () => {
    show(waiting({ state: 'error', error: 'Could not open the browser.' }));
    expect(screen.getByText('Could not open the browser.').className).toBe('error');
    expect(screen.queryByText('Approve this computer in the browser window that just opened.')).toBeNull();
    expect(field('pairing-link').value).toBe(URL);
  });

  it('reopens the approval page and cancels through the agent', async () => {
    const idle = uiState();
    const io = scriptBridge(bridge, { open_pairing_url: () => null, cancel_browser_pair: () => idle });
    const { onUpdate } = show(waiting());
    fireEvent.click(button('Reopen approval page'));
    await waitFor(() => expect(button('Reopen approval page').disabled).toBe(false));
    expect(onUpdate).not.toHaveBeenCalled();
    fireEvent.click(button('Cancel'));
    await waitFor(() => expect(onUpdate).toHaveBeenCalledWith(idle));
    expect(io.commands()).toEqual(['open_pairing_url', 'cancel_browser_pair']);
  });

  it('shows a failed command above Cancel', async () => {
    scriptBridge(bridge, {
      open_pairing_url: () => {
        throw 'no pairing in progress';
      },
    });
    show(waiting());
    fireEvent.click(button('Reopen approval page'));
    const error = await screen.findByText('no pairing in progress');
    expect(error.nextElementSibling.textContent).toBe('Cancel');
  });
});

describe('PairView copying the approval link', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  });

  // A refused clipboard settles a few promise hops later than a granted one.
  const flush = () =>
    act(async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    });
  const advance = (ms) => act(() => vi.advanceTimersByTime(ms));

  it('shows "Copied" for 1500 ms after the clipboard took the link', async () => {
    const writeText = vi.fn(async () => {});
    stub(navigator, 'clipboard', { writeText });
    show(waiting());
    fireEvent.click(button('Copy'));
    await flush();
    expect(writeText).toHaveBeenCalledWith(URL);
    expect(button('Copied')).toBeTruthy();
    await advance(1499);
    expect(button('Copied')).toBeTruthy();
    await advance(1);
    expect(button('Copy')).toBeTruthy();
  });

  it('lets each success schedule its own reset without cancelling an earlier one', async () => {
    stub(navigator, 'clipboard', { writeText: async () => {} });
    show(waiting());
    fireEvent.click(button('Copy'));
    await flush();
    await advance(1000);
    fireEvent.click(button('Copied'));
    await flush();
    await advance(500);
    expect(button('Copy')).toBeTruthy();
  });

  it.each([
    ['the clipboard interface is missing', undefined],
    ['the clipboard refuses', { writeText: async () => Promise.reject(new DOMException('denied', 'NotAllowedError')) }],
  ])('falls back to the copy command when %s', async (_name, clipboard) => {
    stub(navigator, 'clipboard', clipboard);
    const execCommand = vi.fn(() => true);
    stub(document, 'execCommand', execCommand);
    show(waiting());
    fireEvent.click(button('Copy'));
    await flush();
    expect(execCommand).toHaveBeenCalledWith('copy');
    expect(document.activeElement).toBe(field('pairing-link'));
    expect(button('Copied')).toBeTruthy();
  });

  const fails = () => false;
  const throws = () => {
    throw new Error('not supported');
  };
  it.each([
    ['MacIntel', 'Cmd+C', 'reports failure', fails],
    ['macOS', 'Cmd+C', 'reports failure', fails],
    ['iMAC-style', 'Cmd+C', 'reports failure', fails],
    ['Linux x86_64', 'Ctrl+C', 'reports failure', fails],
    ['Win32', 'Ctrl+C', 'reports failure', fails],
    ['', 'Ctrl+C', 'reports failure', fails],
    ['Linux x86_64', 'Ctrl+C', 'throws', throws],
    ['MacIntel', 'Cmd+C', 'throws', throws],
  ])('on platform %j the hint names %s when the copy command %s', async (platform, keys, _how, execCommand) => {
    stub(navigator, 'clipboard', undefined);
    stub(navigator, 'platform', platform);
    stub(document, 'execCommand', execCommand);
    show(waiting());
    fireEvent.click(button('Copy'));
    await flush();
    const link = field('pairing-link');
    expect(document.activeElement).toBe(link);
    expect([link.selectionStart, link.selectionEnd]).toEqual([0, URL.length]);
    expect(screen.getByText('The link is selected. Press ' + keys + ' to copy it.')).toBeTruthy();
    expect(button('Copy')).toBeTruthy();
  });

  it('a later successful copy hides the manual-copy hint', async () => {
    stub(navigator, 'clipboard', undefined);
    const execCommand = vi.fn(() => false);
    stub(document, 'execCommand', execCommand);
    show(waiting());
    fireEvent.click(button('Copy'));
    await flush();
    expect(screen.queryByText(/The link is selected/)).not.toBeNull();
    execCommand.mockReturnValue(true);
    fireEvent.click(button('Copy'));
    await flush();
    expect(screen.queryByText(/The link is selected/)).toBeNull();
    expect(button('Copied')).toBeTruthy();
  });

  it('keeps Copy usable while a command runs', async () => {
    const running = deferred();
    scriptBridge(bridge, { open_pairing_url: () => running.promise });
    stub(navigator, 'clipboard', { writeText: async () => {} });
    show(waiting());
    fireEvent.click(button('Reopen approval page'));
    expect(button('Reopen approval page').disabled).toBe(true);
    expect(button('Cancel').disabled).toBe(true);
    expect(button('Copy').disabled).toBe(false);
    fireEvent.click(button('Copy'));
    await flush();
    expect(button('Copied')).toBeTruthy();
    running.resolve(null);
    await flush();
  });
});
