import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from './bridge.js';
import { SHOP_SUFFIX } from './constants.js';
import { copyKeyHint, errorText, isPairingCode } from './format.js';

const COPIED_MS = 1500;

export function PairView({ ui, cancelable, onUpdate, onBack }) {
  const [shop, setShop] = useState('');
  const [code, setCode] = useState('');
  // Taken once: later snapshots must not overwrite what the user typed.
  const [apiBase, setApiBase] = useState(() => ui.last_api_base || ui.default_api_base || '');
  const [showAdvanced, setShowAdvanced] = useState(false);
  const [showCodeEntry, setShowCodeEntry] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [copied, setCopied] = useState(false);
  const [copyHint, setCopyHint] = useState(false);
  const busyRef = useRef(false);
  const resetTimers = useRef(new Set());

  useEffect(() => {
    const timers = resetTimers.current;
    return () => {
      for (const t of timers) clearTimeout(t);
    };
  }, []);

  const pairing = ui.pairing ?? { state: 'idle' };
  const browserMode = pairing.state === 'waiting' || (pairing.state === 'error' && !!pairing.browser_url);

  async function guarded(action) {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (err) {
      setError(errorText(err));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }

  const submitShop = (event) => {
    event.preventDefault();
    const trimmed = shop.trim();
    if (trimmed === '') {
      setError('Enter your store’s ' + SHOP_SUFFIX + ' address.');
      return;
    }
    guarded(async () => {
      onUpdate(await invoke('pair_via_browser', { shop: trimmed, apiBase }));
    });
  };

  const submitCode = (event) => {
    event.preventDefault();
    const trimmed = code.trim();
    if (!isPairingCode(trimmed)) {
      setError('Enter the 6-digit code from the dashboard.');
      return;
    }
    guarded(async () => {
      onUpdate(await invoke('pair', { code: trimmed, apiBase }));
    });
  };

  const switchForm = (toCode) => {
    setShowCodeEntry(toCode);
    setError(null);
  };

  const reopen = () =>
    guarded(async () => {
      await invoke('open_pairing_url');
    });

  const cancel = () =>
    guarded(async () => {
      onUpdate(await invoke('cancel_browser_pair'));
    });

  function markCopied() {
    setCopied(true);
    setCopyHint(false);
    // Every success schedules its own reset; an earlier one is left to run.
    const timer = setTimeout(() => {
      resetTimers.current.delete(timer);
      setCopied(false);
    }, COPIED_MS);
    resetTimers.current.add(timer);
  }

  async function copyLink() {
    const url = pairing.browser_url ?? '';
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        await navigator.clipboard.writeText(url);
        markCopied();
        return;
      }
    } catch {
      // Refused (no permission, page not focused): fall back to the copy command.
    }
    try {
      const field = document.getElementById('pairing-link');
      field.focus();
      field.select();
      if (document.execCommand('copy')) {
        markCopied();
      } else {
        setCopyHint(true);
      }
    } catch {
      setCopyHint(true);
    }
  }

  return (
    <div class="pair">
      <div class="brand-mark" aria-hidden="true">
        C
      </div>
      <h1>Crateblossom Print</h1>
      {!browserMode && (
        <p class="muted">
          {cancelable
            ? 'Connect another store. Its labels will print from this computer too.'
            : 'Connect this computer to your store to print shipping labels.'}
        </p>
      )}

      {browserMode ? (
        <div class="browser">
          {pairing.error ? (
            <p class="error">{pairing.error}</p>
          ) : (
            <p class="muted">Approve this computer in the browser window that just opened.</p>
          )}
          <div class="user-code">{pairing.user_code}</div>
          <p class="muted small">Check this code matches the one shown in your Shopify admin.</p>
          <button type="button" class="primary reopen" disabled={busy} onClick={reopen}>
            Reopen approval page
          </button>
          <p class="muted small link-hint">
            …or open this link on any computer where you're logged into your Shopify admin:
          </p>
          <div class="link-row">
            <input
              id="pairing-link"
              class="link-input"
              type="text"
              readOnly
              spellcheck={false}
              value={pairing.browser_url ?? ''}
              onFocus={(e) => e.currentTarget.select()}
            />
            <button type="button" onClick={copyLink}>
              {copied ? 'Copied' : 'Copy'}
            </button>
          </div>
          {copyHint && (
            <p class="muted small">
              {'The link is selected. Press ' + copyKeyHint(navigator.platform) + ' to copy it.'}
            </p>
          )}
          {error !== null && <p class="error">{error}</p>}
          <button type="button" class="linklike" disabled={busy} onClick={cancel}>
            Cancel
          </button>
        </div>
      ) : (
        <>
          {pairing.state === 'error' && <p class="error">{pairing.error}</p>}
          {showCodeEntry ? (
            <form class="pair-form" onSubmit={submitCode} noValidate>
              <p class="muted">
                Open <strong>Zezer Evezo</strong> in the Crateblossom dashboard, choose “Pair new device”, and enter the
                6-digit code here.
              </p>
              <label class="field-label" for="code">
                Pairing code
              </label>
              <input
                id="code"
                class="code-input"
                type="text"
                inputMode="numeric"
                autocomplete="one-time-code"
                maxLength={6}
                placeholder="000000"
                value={code}
                disabled={busy}
                onInput={(e) => setCode(e.currentTarget.value)}
              />
              {error !== null && <p class="error">{error}</p>}
              <button type="submit" class="primary" disabled={busy}>
                {busy ? 'Pairing…' : 'Pair this computer'}
              </button>
              <button type="button" class="linklike" onClick={() => switchForm(false)}>
                Back to Connect via Shopify
              </button>
            </form>
          ) : (
            <form class="pair-form" onSubmit={submitShop} noValidate>
              <label class="field-label" for="shop">
                Shop address
              </label>
              <input
                id="shop"
                class="shop-input"
                type="text"
                placeholder={'myshop' + SHOP_SUFFIX}
                autocomplete="off"
                autocapitalize="off"
                spellcheck={false}
                value={shop}
                disabled={busy}
                onInput={(e) => setShop(e.currentTarget.value)}
              />
              {error !== null && <p class="error">{error}</p>}
              <button type="submit" class="primary" disabled={busy}>
                {busy ? 'Starting…' : 'Connect via Shopify'}
              </button>
              <button type="button" class="linklike" onClick={() => switchForm(true)}>
                Use a pairing code instead
              </button>
            </form>
          )}
        </>
      )}

      {cancelable && !browserMode && (
        <div>
          <button type="button" class="linklike" disabled={busy} onClick={onBack}>
            Back to connected stores
          </button>
        </div>
      )}

      <div>
        <button type="button" class="linklike" onClick={() => setShowAdvanced(!showAdvanced)}>
          {showAdvanced ? 'Hide advanced' : 'Advanced'}
        </button>
      </div>
      {showAdvanced && (
        <div class="advanced">
          <label class="field-label" for="server">
            Server
          </label>
          <input
            id="server"
            type="text"
            spellcheck={false}
            value={apiBase}
            disabled={busy || browserMode}
            onInput={(e) => setApiBase(e.currentTarget.value)}
          />
          <p class="muted small">Leave as-is unless you were told otherwise.</p>
        </div>
      )}

      <div class="footer muted small">{'v' + ui.version}</div>
    </div>
  );
}
