// Pure presentation rules shared by the views. They take snapshot values as
// they arrive and never throw on odd input, because a snapshot from a newer
// agent may carry states this page does not know yet.
import { SHOP_SUFFIX } from './constants.js';

const PILLS = {
  connecting: { label: 'Connecting…', tone: 'neutral' },
  online: { label: 'Online', tone: 'ok' },
  offline: { label: 'Offline', tone: 'warn' },
  unauthorized: { label: 'Pairing revoked', tone: 'bad' },
};

/** The connection state tag of a store; a store whose worker has not reported yet is connecting. */
export function connState(conn) {
  if (conn == null || conn.state == null) return 'connecting';
  return String(conn.state);
}

/** Label and tone of a store's connection pill. Unknown states show their own text, neutrally. */
export function connectionPill(conn) {
  const state = connState(conn);
  return Object.hasOwn(PILLS, state) ? PILLS[state] : { label: state, tone: 'neutral' };
}

const JOB_ICONS = { printing: '⋯', printed: '✓', error: '✕' };

export function jobIcon(status) {
  return Object.hasOwn(JOB_ICONS, status) ? JOB_ICONS[status] : '·';
}

/**
 * The footer's update line, or null when there is nothing to say.
 * `isError` marks the text that must be shown in the error colour.
 */
export function updateLine(update) {
  const u = update ?? {};
  switch (u.state) {
    case 'checking':
      return { text: 'Checking for updates…', isError: false };
    case 'downloading':
      return { text: `Downloading v${u.version || '?'}…`, isError: false };
    case 'uptodate':
      return { text: 'Up to date', isError: false };
    case 'installing':
      return { text: 'Installing update. The app will restart…', isError: false };
    case 'error':
      return { text: u.error || 'Update check failed', isError: true };
    case 'package_managed':
      return { text: "Updates come from the system's package manager", isError: false };
    default:
      return null;
  }
}

/** A shop domain without the shop-domain suffix, matched exactly and only at the end. */
export function shortShopName(shop) {
  const text = String(shop ?? '');
  return text.endsWith(SHOP_SUFFIX) ? text.slice(0, text.length - SHOP_SUFFIX.length) : text;
}

/** Local time of day of a job, or nothing when the agent had no time for it. */
export function jobTime(atMs) {
  if (!atMs) return '';
  return new Date(atMs).toLocaleTimeString();
}

/** Pairing codes are exactly six ASCII digits; other digit scripts are refused. */
export function isPairingCode(text) {
  return /^[0-9]{6}$/.test(text);
}

/** The text of a failed command, whatever shape the bridge rejected with. */
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

/** Key hint for a manual copy: Cmd on a Mac, Ctrl elsewhere. */
export function copyKeyHint(platform) {
  return String(platform ?? '')
    .toLowerCase()
    .includes('mac')
    ? 'Cmd+C'
    : 'Ctrl+C';
}
