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

// Stages of a label after the spooler took it, as the agent names them:
// the icon and tone each is shown with. The words come from the agent.
const STAGES = {
  sent: { icon: '→', tone: 'neutral' },
  printed: { icon: '✓', tone: 'ok' },
  paused: { icon: '!', tone: 'bad' },
  out_of_labels: { icon: '!', tone: 'bad' },
  offline: { icon: '!', tone: 'bad' },
  jammed: { icon: '!', tone: 'bad' },
  door_open: { icon: '!', tone: 'bad' },
  stopped: { icon: '!', tone: 'bad' },
  held: { icon: '!', tone: 'bad' },
  cancelled: { icon: '✕', tone: 'muted' },
  failed: { icon: '✕', tone: 'bad' },
  gone: { icon: '?', tone: 'muted' },
};

/**
 * Where a handed-over label is, or null for a job the agent does not follow.
 * A stage this page does not know shows the agent's words, neutrally.
 */
export function jobStage(job) {
  if (job == null || typeof job.stage_text !== 'string' || job.stage_text === '') return null;
  const known = Object.hasOwn(STAGES, job.stage) ? STAGES[job.stage] : { icon: '·', tone: 'neutral' };
  const detail = typeof job.stage_detail === 'string' && job.stage_detail !== '' ? ` (${job.stage_detail})` : '';
  return { text: job.stage_text + detail, icon: known.icon, tone: known.tone };
}

function capitalised(text) {
  return text.length === 0 ? text : text[0].toUpperCase() + text.slice(1);
}

/**
 * What the Printers list shows for one printer: a pill, the problem that
 * keeps labels in its queue (null when none), its warnings and our labels
 * waiting in it. Reasons arrive in words from the agent.
 */
export function printerView(printer) {
  const p = printer ?? {};
  const reasons = Array.isArray(p.reasons) ? p.reasons.filter((r) => r && typeof r.text === 'string') : [];
  const blocking = reasons.filter((r) => r.blocks === true);
  const stopped = p.state === 'stopped';
  const trouble = stopped || blocking.length > 0;
  let problem = null;
  if (trouble) {
    const words = blocking.map((r) => r.text);
    if (stopped) {
      for (const r of reasons) {
        if (r.blocks !== true && r.warning !== true) words.push(`${r.text} (${r.keyword})`);
      }
    }
    problem = words.length > 0 ? capitalised([...new Set(words)].join(', ')) : 'Stopped';
  }
  const warnings = [...new Set(reasons.filter((r) => r.warning === true).map((r) => capitalised(r.text)))];
  const waiting = Number.isInteger(p.waiting) && p.waiting > 0 ? p.waiting : 0;
  let pill = null;
  if (trouble) {
    const paused = blocking.length > 0 && blocking.every((r) => r.keyword === 'paused');
    pill = { label: paused ? 'Paused' : 'Stopped', tone: 'bad' };
  } else if (p.state === 'printing') {
    pill = { label: 'Printing', tone: 'ok' };
  } else if (p.state === 'idle') {
    pill = { label: 'Ready', tone: 'neutral' };
  }
  return {
    trouble,
    problem,
    warnings,
    waiting,
    waitingText: waiting === 0 ? null : waiting === 1 ? '1 label waiting' : `${waiting} labels waiting`,
    accepting: p.accepting !== false,
    pill,
  };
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
