import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import * as bridge from '../src/bridge.js';
import { ui as dialogs } from '../src/ui.js';
import { StatusView } from '../src/StatusView.jsx';
import { DEFAULT_API, deferred, domain, job, printer, reason, scriptBridge, store, uiState } from './fixtures.js';

vi.mock('../src/bridge.js', () => ({ invoke: vi.fn(), listen: vi.fn() }));

function show(state, { onUpdate = vi.fn(), onAdd = vi.fn() } = {}) {
  const view = render(<StatusView ui={state} onUpdate={onUpdate} onAdd={onAdd} />);
  return { ...view, onUpdate, onAdd };
}

const shopRows = () => [...document.querySelectorAll('.shop-row')];
const printerRow = (name) => screen.getByText(name, { selector: '.printer-name' }).closest('li');
const tagsOf = (row) =>
  [...row.querySelectorAll('.tag')].map((t) => [t.textContent, t.classList.contains('tag--accent')]);
const button = (name) => screen.getByRole('button', { name });

describe('StatusView header', () => {
  it.each([
    [1, 'Printing labels for 1 connected store.'],
    [2, 'Printing labels for 2 connected stores.'],
    [3, 'Printing labels for 3 connected stores.'],
  ])('with %i store(s) says "%s"', (n, text) => {
    const shops = Array.from({ length: n }, (_, i) => store('dev-' + i, 'shop' + i));
    show(uiState({ shops }));
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each([
    ['packing-mac', 'packing-mac'],
    ['', 'This computer'],
    [undefined, 'This computer'],
  ])('hostname %j gives the heading %s', (hostname, heading) => {
    show(uiState({ shops: [store('dev-1', 'acme')], hostname }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(heading);
  });
});

describe('StatusView store rows', () => {
  it.each([
    ['null conn', null, 'Connecting…', 'neutral'],
    ['conn without a state', {}, 'Connecting…', 'neutral'],
    ['connecting', { state: 'connecting' }, 'Connecting…', 'neutral'],
    ['online', { state: 'online' }, 'Online', 'ok'],
    ['offline', { state: 'offline', error: 'Could not reach the store.' }, 'Offline', 'warn'],
    ['unauthorized', { state: 'unauthorized' }, 'Pairing revoked', 'bad'],
    ['a state this page does not know', { state: 'throttled' }, 'throttled', 'neutral'],
    ['a state named like an object key', { state: 'constructor' }, 'constructor', 'neutral'],
  ])('%s shows its pill', (_name, conn, label, tone) => {
    show(uiState({ shops: [store('dev-1', 'acme', { conn })] }));
    const pill = shopRows()[0].querySelector('.pill');
    expect(pill.textContent).toBe(label);
    expect(pill.className).toBe('pill pill--' + tone);
  });

  it('shows the offline error under an offline store and the fixed text under a revoked one', () => {
    show(
      uiState({
        shops: [
          store('dev-1', 'acme', { conn: { state: 'offline', error: 'Timed out talking to the store.' } }),
          store('dev-2', 'bolt', { conn: { state: 'unauthorized' } }),
          store('dev-3', 'cove', { conn: { state: 'online' } }),
        ],
      }),
    );
    const [offline, revoked, online] = shopRows();
    expect(within(offline).getByText('Timed out talking to the store.').className).toContain('error');
    expect(
      within(revoked).getByText("This store's pairing was revoked from its dashboard. Disconnect it and pair again.")
        .className,
    ).toContain('error');
    expect(online.querySelector('.error')).toBeNull();
    expect(offline.textContent).not.toContain('revoked from its dashboard');
  });

  it('warns under a store whose job journal cannot be written, and nowhere else', () => {
    const why = 'the job journal cannot be written (No space left on device)';
    show(
      uiState({
        shops: [
          store('dev-1', 'acme', { journalWarning: why }),
          store('dev-2', 'bolt'),
          store('dev-3', 'cove', { journalWarning: '' }),
        ],
      }),
    );
    const [broken, healthy, empty] = shopRows();
    const warning = within(broken).getByRole('alert');
    expect(warning.className).toContain('warning');
    expect(warning.textContent).toContain(why);
    expect(warning.textContent).toContain('new jobs wait until it can');
    expect(healthy.querySelector('.warning')).toBeNull();
    expect(empty.querySelector('.warning')).toBeNull();
  });

  it('drops the journal warning once the next state says the journal recovered', () => {
    const why = 'the job journal cannot be written (No space left on device)';
    const view = show(uiState({ shops: [store('dev-1', 'acme', { journalWarning: why })] }));
    expect(shopRows()[0].querySelector('.warning')).not.toBeNull();
    view.rerender(<StatusView ui={uiState({ shops: [store('dev-1', 'acme')] })} onUpdate={vi.fn()} onAdd={vi.fn()} />);
    expect(shopRows()[0].querySelector('.warning')).toBeNull();
  });

  it.each([
    ['the default base and no printer', null, DEFAULT_API, 'Prints to the system default printer'],
    ['an empty printer choice', '', DEFAULT_API, 'Prints to the system default printer'],
    ['a chosen printer', 'Zebra_ZP450', DEFAULT_API, 'Prints to Zebra_ZP450'],
    [
      'another API base',
      'Zebra_ZP450',
      'https://staging.example.test',
      'Prints to Zebra_ZP450 · https://staging.example.test',
    ],
    [
      'the default base with a trailing slash',
      null,
      DEFAULT_API + '/',
      'Prints to the system default printer · ' + DEFAULT_API + '/',
    ],
  ])('with %s the meta line reads as expected', (_name, serverDefault, apiBase, text) => {
    show(uiState({ shops: [store('dev-1', 'acme', { serverDefault, apiBase })] }));
    expect(shopRows()[0].querySelector('.shop-meta .muted').textContent).toBe(text);
  });

  it('lists the stores in snapshot order with their full shop domain', () => {
    show(uiState({ shops: [store('dev-2', 'zulu'), store('dev-1', 'alpha')] }));
    expect(shopRows().map((r) => r.querySelector('.shop-name').textContent)).toEqual([domain('zulu'), domain('alpha')]);
  });
});

describe('StatusView printers', () => {
  it('with one store tags its chosen printer "default" and the system default plainly', () => {
    show(
      uiState({
        shops: [store('dev-1', 'acme', { serverDefault: 'Zebra' })],
        printers: [printer('Zebra'), printer('Office', true)],
      }),
    );
    expect(tagsOf(printerRow('Zebra'))).toEqual([['default', true]]);
    expect(tagsOf(printerRow('Office'))).toEqual([['system default', false]]);
  });

  it('with two stores tags each chosen printer with the short store names, in store order', () => {
    show(
      uiState({
        shops: [
          store('dev-1', 'acme', { serverDefault: 'Zebra' }),
          store('dev-2', 'bolt', { serverDefault: 'Zebra' }),
          store('dev-3', 'cove', { serverDefault: 'Gone_Printer' }),
          store('dev-4', 'dune', { serverDefault: 'zebra' }),
        ],
        printers: [printer('Zebra', true), printer('Office')],
      }),
    );
    expect(tagsOf(printerRow('Zebra'))).toEqual([
      ['acme', true],
      ['bolt', true],
      ['system default', false],
    ]);
    expect(tagsOf(printerRow('Office'))).toEqual([]);
    const allTags = [...document.querySelectorAll('.printers .tag')].map((t) => t.textContent);
    expect(allTags).not.toContain('cove');
    expect(allTags).not.toContain('dune');
  });

  it('marks a paused and an out-of-labels printer as stopped, with why and how many labels wait', () => {
    show(
      uiState({
        shops: [store('dev-1', 'acme')],
        printers: [
          printer('Zebra', false, {
            state: 'stopped',
            reasons: [reason('paused', 'paused', { blocks: true })],
            waiting: 2,
          }),
          printer('Roll', false, {
            state: 'stopped',
            accepting: false,
            reasons: [
              reason('paused', 'paused', { blocks: true }),
              reason('media-empty', 'out of labels', { blocks: true }),
              reason('toner-low', 'toner or ribbon low', { warning: true }),
            ],
            waiting: 1,
          }),
          printer('Office', true, { state: 'printing', waiting: 3 }),
        ],
      }),
    );
    const zebra = printerRow('Zebra');
    expect(zebra.classList.contains('printer-row--stopped')).toBe(true);
    expect(within(zebra).getByText('Paused').classList.contains('pill--bad')).toBe(true);
    expect(within(zebra).getByRole('status').textContent).toBe('Paused · 2 labels waiting');

    const roll = printerRow('Roll');
    expect(roll.classList.contains('printer-row--stopped')).toBe(true);
    expect(within(roll).getByText('Stopped')).toBeTruthy();
    expect(within(roll).getByRole('status').textContent).toBe('Paused, out of labels · 1 label waiting');
    expect(within(roll).getByText('Not accepting new jobs')).toBeTruthy();
    expect(within(roll).getByText('Toner or ribbon low')).toBeTruthy();

    const office = printerRow('Office');
    expect(office.classList.contains('printer-row--stopped')).toBe(false);
    expect(within(office).getByText('Printing').classList.contains('pill--ok')).toBe(true);
    expect(within(office).getByText('3 labels waiting')).toBeTruthy();
    expect(within(office).queryByRole('status')).toBeNull();
  });

  it('shows a printer from an older agent without any state as before', () => {
    show(uiState({ shops: [store('dev-1', 'acme')], printers: [{ name: 'Old', driver: null, is_default: false }] }));
    const row = printerRow('Old');
    expect(row.querySelector('.pill')).toBeNull();
    expect(row.classList.contains('printer-row--stopped')).toBe(false);
  });

  it('says so when no printers were found', () => {
    show(uiState({ shops: [store('dev-1', 'acme')] }));
    expect(screen.getByText('No printers found on this computer.')).toBeTruthy();
  });
});

describe('StatusView recent jobs', () => {
  it.each([
    ['printing', '⋯'],
    ['printed', '✓'],
    ['error', '✕'],
    ['queued', '·'],
    ['', '·'],
  ])('status %j shows the icon %s and the row class', (status, icon) => {
    show(uiState({ shops: [store('dev-1', 'acme')], log: [job({ status })] }));
    const row = document.querySelector('.joblog li');
    expect(row.querySelector('.job-icon').textContent).toBe(icon);
    expect(row.classList.contains('job--' + status)).toBe(true);
  });

  it.each([
    ['sent', 'Sent to printer', null, '→', 'neutral'],
    ['printed', 'Printed', null, '✓', 'ok'],
    ['paused', 'Waiting — printer paused', null, '!', 'bad'],
    ['out_of_labels', 'Stopped — out of labels', null, '!', 'bad'],
    ['stopped', 'Stopped at the printer', 'spool-area-full', '!', 'bad'],
    ['cancelled', 'Cancelled in the print queue', null, '✕', 'muted'],
    ['failed', 'Failed at the printer', null, '✕', 'bad'],
    ['a_new_stage', 'Something new', null, '·', 'neutral'],
  ])('a label the spooler took in stage %j shows where it is', (stage, text, detail, icon, tone) => {
    const entry = job({ printer: 'Zebra', cups_job: 12, stage, stage_text: text, stage_detail: detail });
    show(uiState({ shops: [store('dev-1', 'acme')], log: [entry] }));
    const row = document.querySelector('.joblog li');
    expect(row.querySelector('.job-icon').textContent).toBe(icon);
    expect(row.classList.contains('job--stage-' + tone)).toBe(true);
    const shown = row.querySelector('.job-stage');
    expect(shown.textContent).toBe(detail ? `${text} (${detail})` : text);
    expect(shown.classList.contains('job-stage--' + tone)).toBe(true);
  });

  it('shows no stage for a job still printing or failed, whatever it carries', () => {
    const stale = { stage: 'paused', stage_text: 'Waiting — printer paused' };
    show(
      uiState({
        shops: [store('dev-1', 'acme')],
        log: [job({ id: 'a', status: 'printing', ...stale }), job({ id: 'b', status: 'error', ...stale })],
      }),
    );
    expect(document.querySelector('.job-stage')).toBeNull();
  });

  it('with one store shows no store name; with two shows the short name', () => {
    const entry = job({ label: 'Order #7', printer: 'Zebra', error: 'Paper out', status: 'error' });
    const { unmount } = show(uiState({ shops: [store('dev-1', 'acme')], log: [entry] }));
    expect(document.querySelector('.job-main').textContent).toBe('Order #7 → ZebraPaper out');
    unmount();

    show(uiState({ shops: [store('dev-1', 'acme'), store('dev-2', 'bolt')], log: [entry] }));
    expect(document.querySelector('.job-main').textContent).toBe('Order #7 · acme → ZebraPaper out');
    expect(document.querySelector('.job-error').textContent).toBe('Paper out');
  });

  it('leaves out an empty printer and error', () => {
    show(uiState({ shops: [store('dev-1', 'acme')], log: [job({ label: 'Order #8', printer: '', error: '' })] }));
    expect(document.querySelector('.job-main').textContent).toBe('Order #8');
    expect(document.querySelector('.job-error')).toBeNull();
  });

  it('shows the local time of day, and nothing for at_ms 0', () => {
    const at = Date.UTC(2024, 4, 2, 13, 45, 7);
    show(
      uiState({
        shops: [store('dev-1', 'acme')],
        log: [job({ id: 'a', at_ms: at }), job({ id: 'b', at_ms: 0 })],
      }),
    );
    const times = [...document.querySelectorAll('.job-time')].map((t) => t.textContent);
    expect(times).toEqual([new Date(at).toLocaleTimeString(), '']);
  });

  it('keeps the order received, and says so when nothing was printed', () => {
    const { unmount } = show(
      uiState({
        shops: [store('dev-1', 'acme')],
        log: [job({ id: '2', label: 'Second' }), job({ id: '1', label: 'First' })],
      }),
    );
    expect([...document.querySelectorAll('.job-label')].map((l) => l.textContent)).toEqual(['Second', 'First']);
    unmount();
    show(uiState({ shops: [store('dev-1', 'acme')] }));
    expect(screen.getByText('Nothing printed yet. Jobs from the dashboard land here within seconds.')).toBeTruthy();
  });
});

describe('StatusView update line', () => {
  it.each([
    ['no update record', null, null, false],
    ['idle', { state: 'idle', version: null, error: null }, null, false],
    ['an unknown state', { state: 'sleeping', version: null, error: null }, null, false],
    ['checking', { state: 'checking', version: null, error: null }, 'Checking for updates…', false],
    ['downloading', { state: 'downloading', version: '1.2.0', error: null }, 'Downloading v1.2.0…', false],
    ['downloading without a version', { state: 'downloading', version: null, error: null }, 'Downloading v?…', false],
    ['up to date', { state: 'uptodate', version: null, error: null }, 'Up to date', false],
    [
      'installing',
      { state: 'installing', version: '1.2.0', error: null },
      'Installing update. The app will restart…',
      false,
    ],
    ['error', { state: 'error', version: null, error: 'Signature did not verify.' }, 'Signature did not verify.', true],
    ['error without text', { state: 'error', version: null, error: null }, 'Update check failed', true],
    ['error with empty text', { state: 'error', version: null, error: '' }, 'Update check failed', true],
    [
      'left to the package manager',
      { state: 'package_managed', version: null, error: null },
      "Updates come from the system's package manager",
      false,
    ],
  ])('%s', (_name, update, text, isError) => {
    show(uiState({ shops: [store('dev-1', 'acme')], update }));
    const footer = document.querySelector('.footer');
    const line = footer.querySelector('.update-line');
    expect(footer.textContent.startsWith('v1.1.1 · Check for updates')).toBe(true);
    if (text === null) {
      expect(line).toBeNull();
      expect(footer.querySelector('br')).toBeNull();
    } else {
      expect(line.textContent).toBe(text);
      expect(line.classList.contains('bad')).toBe(isError);
    }
  });
});

describe('StatusView actions', () => {
  const one = () => uiState({ shops: [store('dev-1', 'acme')], printers: [printer('Zebra')] });

  it('test print sends null printer and device and shows "Printing…" while it runs', async () => {
    const printing = deferred();
    const io = scriptBridge(bridge, { test_print: () => printing.promise });
    show(one());
    fireEvent.click(button('Print local test page'));
    expect(io.calls).toEqual([{ name: 'test_print', args: { printer: null, deviceId: null } }]);
    expect(button('Printing…').disabled).toBe(true);

    printing.resolve(null);
    await waitFor(() => expect(button('Print local test page').disabled).toBe(false));
  });

  it('during a test print disables Disconnect and Connect, and the checkbox and update check do nothing', async () => {
    const printing = deferred();
    const io = scriptBridge(bridge, {
      test_print: () => printing.promise,
      set_autostart: () => true,
      get_state: () => one(),
      check_for_updates: () => one(),
    });
    const { onAdd } = show(one());
    fireEvent.click(button('Print local test page'));

    expect(button('Disconnect').disabled).toBe(true);
    expect(button('Connect another store').disabled).toBe(true);
    const checkbox = screen.getByRole('checkbox');
    const update = button('Check for updates');
    expect(checkbox.disabled).toBe(false);
    expect(update.disabled).toBe(false);

    fireEvent.click(checkbox);
    fireEvent.click(update);
    fireEvent.click(button('Printing…'));
    expect(io.commands()).toEqual(['test_print']);
    expect(checkbox.checked).toBe(false);
    expect(onAdd).not.toHaveBeenCalled();

    printing.resolve(null);
    await screen.findByRole('button', { name: 'Print local test page' });
    fireEvent.click(update);
    await waitFor(() => expect(io.commands()).toEqual(['test_print', 'check_for_updates']));
  });

  it('autostart sends the negation, then hands the fresh state to the root', async () => {
    const fresh = uiState({ shops: [store('dev-1', 'acme')], autostart: true });
    const io = scriptBridge(bridge, { set_autostart: () => true, get_state: () => fresh });
    const { onUpdate } = show(one());
    fireEvent.click(screen.getByRole('checkbox'));
    expect(screen.getByRole('checkbox').disabled).toBe(true);
    await waitFor(() => expect(onUpdate).toHaveBeenCalledWith(fresh));
    expect(io.calls).toEqual([
      { name: 'set_autostart', args: { enabled: true } },
      { name: 'get_state', args: undefined },
    ]);
  });

  it("disconnect asks first, sends nothing when declined, and unpairs the row's store when confirmed", async () => {
    const after = uiState({ shops: [store('dev-1', 'acme')] });
    const io = scriptBridge(bridge, { unpair: () => after });
    const confirm = vi.spyOn(dialogs, 'confirm').mockReturnValue(false);
    const { onUpdate } = show(uiState({ shops: [store('dev-1', 'acme'), store('dev-2', 'bolt')] }));

    fireEvent.click(within(shopRows()[1]).getByText('Disconnect'));
    expect(confirm).toHaveBeenCalledWith('Disconnect ' + domain('bolt') + '? Queued jobs for it will stop printing.');
    expect(io.calls).toEqual([]);

    confirm.mockReturnValue(true);
    fireEvent.click(within(shopRows()[1]).getByText('Disconnect'));
    expect(io.calls).toEqual([{ name: 'unpair', args: { deviceId: 'dev-2' } }]);
    await waitFor(() => expect(onUpdate).toHaveBeenCalledWith(after));
  });

  it("shows a failed action's error under the header and clears it on the next action", async () => {
    const io = scriptBridge(bridge, {
      test_print: () => {
        throw 'The printer or class does not exist.';
      },
      check_for_updates: () => one(),
    });
    const { onUpdate } = show(one());
    fireEvent.click(button('Print local test page'));
    const error = await screen.findByText('The printer or class does not exist.');
    expect(error.className).toBe('error');
    expect(button('Print local test page').disabled).toBe(false);
    expect(onUpdate).not.toHaveBeenCalled();

    fireEvent.click(button('Check for updates'));
    expect(screen.queryByText('The printer or class does not exist.')).toBeNull();
    await waitFor(() => expect(onUpdate).toHaveBeenCalledTimes(1));
    expect(io.commands()).toEqual(['test_print', 'check_for_updates']);
  });

  it('"Connect another store" notifies the root and runs no command', () => {
    const io = scriptBridge(bridge, {});
    const { onAdd } = show(one());
    fireEvent.click(button('Connect another store'));
    expect(onAdd).toHaveBeenCalledTimes(1);
    expect(io.calls).toEqual([]);
  });

  it('"Check for updates" is disabled while it runs and a double click sends one command', async () => {
    const checking = deferred();
    const io = scriptBridge(bridge, { check_for_updates: () => checking.promise });
    show(one());
    const update = button('Check for updates');
    fireEvent.click(update);
    fireEvent.click(update);
    expect(update.disabled).toBe(true);
    expect(io.commands()).toEqual(['check_for_updates']);
    checking.resolve(one());
    await waitFor(() => expect(update.disabled).toBe(false));
  });
});
