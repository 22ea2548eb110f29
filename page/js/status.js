// The Server Status panel (status pill, the five values, Verify Install, Refresh) and the Patch
// Notes panel.
import { errorText, invoke } from './shell.js';
import { formatBytes, formatTime, formatUptime } from './format.js';
import { renderMarkdown } from './markdown.js';
import { clearAreaError, detailsElement, showAreaError, splitDetails } from './errors.js';
import { els, escapeHtml, installChanged, isClientInstalled, onClientInstalledChange, showToast } from './ui.js';

// A host whose certificate the back end refused is not down: the player hears what stands in the
// way and what to try.
const UNTRUSTED_CERTIFICATE =
  "The server's certificate is not trusted, so the launcher will not connect to it. " +
  "Check that this computer's date and time are right; if they are, tell the server's team.";

const orDash = (text) => (text === undefined || text === null || text === '' ? '—' : String(text));

export async function refreshStatus() {
  els.statusDot.dataset.state = 'checking';
  els.statusLabel.textContent = 'Checking…';
  let status;
  try {
    status = await invoke('get_server_status');
  } catch (error) {
    console.error('status fetch failed', error);
    els.statusDot.dataset.state = 'offline';
    els.statusLabel.textContent = 'Unreachable';
    els.statChecked.textContent = formatTime(Math.floor(Date.now() / 1000));
    return;
  }
  const online = status?.online === true;
  const untrusted = !online && status?.problem === 'untrusted_certificate';
  // The status document could not be read: the numbers and host it would give are unknown (the
  // host row keeps what it showed), and the pill says the status is unavailable unless the game
  // server itself answered. A server that is only down reads "Offline".
  const unavailable = typeof status?.unavailable === 'string' && status.unavailable !== '' ? status.unavailable : null;
  els.statusDot.dataset.state = online ? 'online' : unavailable && !untrusted ? 'unknown' : 'offline';
  els.statusLabel.textContent = online ? 'Online' : untrusted ? 'Not trusted' : unavailable ? 'Status unavailable' : 'Offline';
  const retry = [{ label: 'Retry', run: () => refreshStatus() }];
  if (untrusted) {
    showAreaError('status', UNTRUSTED_CERTIFICATE, retry);
  } else if (unavailable) {
    showAreaError('status', `Status unavailable: ${unavailable}`, retry);
  } else {
    clearAreaError('status');
  }
  els.statName.textContent = orDash(status?.server_name);
  if (!unavailable) els.statHost.textContent = orDash(status?.host);
  els.statPlayers.textContent = online && status.players > 0 ? String(status.players) : '—';
  els.statUptime.textContent = online && status.uptime_seconds > 0 ? formatUptime(status.uptime_seconds) : '—';
  els.statChecked.textContent = formatTime(status?.last_check_unix);
}

// Asks for the server status again unless the pill already says the realm is online. Called when
// work that needs the network has just succeeded, so that a pill left on "Offline" or
// "Unreachable" by an earlier failure does not contradict what the player sees working.
let statusInFlight = null;

export function refreshStatusIfStale() {
  if (els.statusDot.dataset.state === 'online' || statusInFlight) return statusInFlight ?? Promise.resolve();
  statusInFlight = refreshStatus().finally(() => {
    statusInFlight = null;
  });
  return statusInFlight;
}

// How many damaged or missing files the Verify box names before it says how many more there are.
const VERIFY_NAMES_SHOWN = 5;

// The Verify box's text for a report that found files to repair: how many, and which.
function verifyProblemText(report) {
  const entries = report.entries ?? [];
  const named = entries.slice(0, VERIFY_NAMES_SHOWN).map((entry) => `${entry.name} (${entry.detail})`);
  if (entries.length > named.length) named.push(`${entries.length - named.length} more`);
  const count = entries.length === 1 ? '1 file needs' : `${entries.length} files need`;
  return `Verify: ${count} repair — ${named.join(', ')}.`;
}

// Verify Install: the back end checks every file of the release against its digest (through the
// digest cache, so an unchanged install takes about a second). An intact install is confirmed in
// a toast; damaged or missing files stay in the Verify box with Repair and the size it fetches.
export async function runVerify() {
  const button = els.verifyInstall;
  button.disabled = true;
  clearAreaError('verify');
  showToast('Verifying client files…');
  try {
    const report = await invoke('verify_install');
    if (report.ok === true) {
      showToast(`Install OK · ${report.files_checked} files checked`);
    } else {
      const { runRepair } = await import('./launch.js');
      showAreaError('verify', verifyProblemText(report), [
        { label: `Repair (${formatBytes(report.repair_bytes)})`, run: () => runRepair(), primary: true },
      ]);
    }
  } catch (error) {
    showAreaError('verify', `Verify failed: ${errorText(error)}`, [{ label: 'Retry', run: () => runVerify() }]);
  } finally {
    button.disabled = false;
  }
  // What Verify found is what the checks strip should show too: the install is asked for again.
  await installChanged({ keepStatusLine: true });
}

export function renderNoteEntry(entry) {
  const title = entry.title ? escapeHtml(entry.title) : 'Patch';
  return (
    `<article class="note-entry"><span class="date">${escapeHtml(entry.date)}</span>` +
    `<h3>${title}</h3><div class="body">${renderMarkdown(entry.body)}</div></article>`
  );
}

function showNotesPlaceholder(text, reason = null) {
  const paragraph = document.createElement('p');
  paragraph.className = 'placeholder';
  paragraph.textContent = text;
  const parts = [paragraph];
  if (reason) {
    // Why there are none, in the back end's words, with its technical part behind Details.
    const { summary, details } = splitDetails(reason);
    const why = document.createElement('p');
    why.className = 'placeholder-reason';
    why.textContent = summary;
    parts.push(why);
    if (details !== null) parts.push(detailsElement(details));
  }
  els.notesScroll.replaceChildren(...parts);
}

// Before the client is installed there is no changelog to read, and that is no failure: the panel
// says where the notes will come from. The last failure's words stand for when that changes.
let notesFailure = null;

function showNotesFailure() {
  if (notesFailure === null) return;
  if (isClientInstalled() === false) showNotesPlaceholder('Patch notes come with the game client: they show here once it is installed.');
  else showNotesPlaceholder('Patch notes unavailable.', notesFailure);
}

onClientInstalledChange(() => showNotesFailure());

export async function loadPatchNotes() {
  notesFailure = null;
  try {
    const entries = await invoke('get_patch_notes');
    if (entries.length === 0) {
      showNotesPlaceholder('No patch notes available.');
      els.notesSource.textContent = '';
      return;
    }
    els.notesScroll.innerHTML = entries.map(renderNoteEntry).join('\n');
    els.notesSource.textContent = `${entries.length} most recent`;
  } catch (error) {
    console.error('patch notes failed', error);
    notesFailure = errorText(error);
    showNotesFailure();
    els.notesSource.textContent = '';
  }
}
