import { useRef, useState } from 'preact/hooks';
import { invoke } from './bridge.js';
import { ui as dialogs } from './ui.js';
import {
  connState,
  connectionPill,
  errorText,
  jobIcon,
  jobStage,
  jobTime,
  printerView,
  shortShopName,
  updateLine,
} from './format.js';

const REVOKED_TEXT = "This store's pairing was revoked from its dashboard. Disconnect it and pair again.";
// Shown while the store's job journal cannot be written: jobs wait rather
// than risk printing twice after a restart.
const JOURNAL_TEXT = "This computer can't save its record of printed jobs; new jobs wait until it can";

function list(value) {
  return Array.isArray(value) ? value : [];
}

export function StatusView({ ui, onUpdate, onAdd }) {
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  // The ref closes the gap between a click and the re-render that disables
  // the control: a second click in that gap must not start a second action.
  const busyRef = useRef(null);

  const shops = list(ui.shops);
  const printers = list(ui.printers);
  const log = list(ui.log);
  const manyStores = shops.length > 1;

  async function guarded(tag, action) {
    if (busyRef.current !== null) return;
    busyRef.current = tag;
    setBusy(tag);
    setError(null);
    try {
      await action();
    } catch (err) {
      setError(errorText(err));
    } finally {
      busyRef.current = null;
      setBusy(null);
    }
  }

  const testPrint = () =>
    guarded('test', async () => {
      await invoke('test_print', { printer: null, deviceId: null });
    });

  const toggleAutostart = (event) => {
    // The box always shows the agent's answer, never the click itself; a
    // fresh snapshot moves it once the agent has changed the setting.
    event.currentTarget.checked = !!ui.autostart;
    const enabled = !ui.autostart;
    guarded('autostart', async () => {
      await invoke('set_autostart', { enabled });
      onUpdate(await invoke('get_state'));
    });
  };

  const disconnect = (shop) => {
    if (busyRef.current !== null) return;
    const question = 'Disconnect ' + shop.shop + '? Queued jobs for it will stop printing.';
    if (!dialogs.confirm(question)) return;
    guarded('unpair:' + shop.device_id, async () => {
      onUpdate(await invoke('unpair', { deviceId: shop.device_id }));
    });
  };

  const checkForUpdates = () =>
    guarded('update', async () => {
      onUpdate(await invoke('check_for_updates'));
    });

  const count = shops.length;
  const update = updateLine(ui.update);

  return (
    <div class="status">
      <header class="topbar">
        <h1>{ui.hostname || 'This computer'}</h1>
        <div class="muted small">
          {'Printing labels for ' + count + ' connected ' + (count === 1 ? 'store' : 'stores') + '.'}
        </div>
      </header>

      {error !== null && <p class="error">{error}</p>}

      <section>
        <h2>Stores</h2>
        <ul class="shops">
          {shops.map((shop, i) => {
            const state = connState(shop.conn);
            const pill = connectionPill(shop.conn);
            let meta = 'Prints to ' + (shop.server_default || 'the system default printer');
            if (shop.api_base !== ui.default_api_base) meta += ' · ' + shop.api_base;
            return (
              <li class="shop-row" key={i}>
                <div class="shop-head">
                  <strong class="shop-name">{shop.shop}</strong>
                  <span class={'pill pill--' + pill.tone}>{pill.label}</span>
                </div>
                {state === 'offline' && <div class="error small">{shop.conn.error}</div>}
                {state === 'unauthorized' && <div class="error small">{REVOKED_TEXT}</div>}
                {typeof shop.journal_warning === 'string' && shop.journal_warning !== '' && (
                  <div class="warning small" role="alert">
                    {JOURNAL_TEXT + ' (' + shop.journal_warning + ')'}
                  </div>
                )}
                <div class="shop-meta">
                  <span class="muted small">{meta}</span>
                  <button
                    type="button"
                    class="linklike small shop-disconnect"
                    disabled={busy !== null}
                    onClick={() => disconnect(shop)}
                  >
                    Disconnect
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
        <button type="button" disabled={busy !== null} onClick={onAdd}>
          Connect another store
        </button>
      </section>

      <section>
        <h2>Printers</h2>
        <p class="muted small">Each store's default printer is chosen on its dashboard's Zezer Evezo page.</p>
        {printers.length === 0 ? (
          <p class="muted">No printers found on this computer.</p>
        ) : (
          <ul class="printers">
            {printers.map((printer, i) => {
              const view = printerView(printer);
              return (
                <li class={'printer-row' + (view.trouble ? ' printer-row--stopped' : '')} key={i}>
                  <div class="printer-head">
                    <span class="printer-name">{printer.name}</span>
                    {shops
                      .filter((shop) => shop.server_default != null && shop.server_default === printer.name)
                      .map((shop, j) => (
                        <span class="tag tag--accent" key={j}>
                          {manyStores ? shortShopName(shop.shop) : 'default'}
                        </span>
                      ))}
                    {printer.is_default === true && <span class="tag">system default</span>}
                    {view.pill && <span class={'pill printer-pill pill--' + view.pill.tone}>{view.pill.label}</span>}
                  </div>
                  {view.problem && (
                    <div class="printer-problem small" role="status">
                      {view.problem + (view.waitingText ? ' · ' + view.waitingText : '')}
                    </div>
                  )}
                  {!view.problem && view.waitingText && <div class="muted small">{view.waitingText}</div>}
                  {!view.accepting && <div class="muted small">Not accepting new jobs</div>}
                  {view.warnings.length > 0 && <div class="muted small">{view.warnings.join(' · ')}</div>}
                </li>
              );
            })}
          </ul>
        )}
        <button type="button" disabled={busy === 'test'} onClick={testPrint}>
          {busy === 'test' ? 'Printing…' : 'Print local test page'}
        </button>
      </section>

      <section>
        <h2>Recent jobs</h2>
        {log.length === 0 ? (
          <p class="muted">Nothing printed yet. Jobs from the dashboard land here within seconds.</p>
        ) : (
          <ul class="joblog">
            {log.map((job) => {
              const stage = job.status === 'printed' ? jobStage(job) : null;
              return (
                <li
                  class={'job job--' + job.status + (stage ? ' job--stage-' + stage.tone : '')}
                  key={JSON.stringify([job.device_id, job.id])}
                >
                  <span class="job-icon">{stage ? stage.icon : jobIcon(job.status)}</span>
                  <div class="job-main">
                    <strong class="job-label">{job.label}</strong>
                    {manyStores && <span class="muted small">{' · ' + shortShopName(job.shop)}</span>}
                    {job.printer ? <span class="muted small">{' → ' + job.printer}</span> : null}
                    {job.error ? <div class="job-error">{job.error}</div> : null}
                    {stage ? <div class={'job-stage job-stage--' + stage.tone}>{stage.text}</div> : null}
                  </div>
                  <span class="muted small job-time">{jobTime(job.at_ms)}</span>
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <section>
        <h2>Settings</h2>
        <label class="check">
          <input type="checkbox" checked={!!ui.autostart} disabled={busy === 'autostart'} onChange={toggleAutostart} />
          Start automatically when I sign in
        </label>
      </section>

      <footer class="footer muted small">
        {'v' + ui.version + ' · '}
        <button type="button" class="linklike small" disabled={busy === 'update'} onClick={checkForUpdates}>
          Check for updates
        </button>
        {update && (
          <>
            <br />
            <span class={update.isError ? 'update-line bad' : 'update-line'}>{update.text}</span>
          </>
        )}
      </footer>
    </div>
  );
}
