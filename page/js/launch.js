// The launch bar: Enter World (patch, then start the game), the preflight strip and the greeting.
import { errorText, invoke, listen } from './shell.js';
import { formatAgo, formatBytes } from './format.js';
import { els, escapeHtml, setStatusLine, showToast } from './ui.js';

const REENABLE_MS = 4000;

// The one active "patch-progress" listener's stop function, or null.
let stopPatchProgress = null;

function stopPatchListener() {
  if (stopPatchProgress) {
    stopPatchProgress();
    stopPatchProgress = null;
  }
}

function showPatchProgress({ payload }) {
  if (!payload) return;
  if (payload.stage === 'downloading') {
    const percent = payload.bytes_total ? Math.floor((payload.bytes_done * 100) / payload.bytes_total) : 0;
    setStatusLine(
      `Patching ${payload.files_done}/${payload.files_total} · ` +
        `${formatBytes(payload.bytes_done)}/${formatBytes(payload.bytes_total)} (${percent}%) — ${payload.current_file}`,
    );
  } else if (payload.stage === 'done') {
    setStatusLine(`Patch complete — ${payload.files_done} file(s) updated.`);
  }
}

// Brings the client up to date. Never fails: every failure is shown and the launch goes on.
export async function runPatcher() {
  setStatusLine('Checking for client updates…');
  let check;
  try {
    check = await invoke('check_for_updates');
  } catch (error) {
    console.error('update check failed', error);
    setStatusLine('Update check failed — launching anyway.');
    showToast(`Update check failed: ${errorText(error)}`);
    return;
  }

  const files = check?.files_to_update ?? [];
  if (files.length === 0) {
    setStatusLine(`Client up to date (manifest ${check?.manifest_version}).`);
    return;
  }
  setStatusLine(`${files.length} file(s) to update — ${formatBytes(check.total_bytes)}…`);

  stopPatchListener();
  try {
    try {
      stopPatchProgress = await listen('patch-progress', showPatchProgress);
    } catch (error) {
      // Without progress lines the patch still runs; its answer tells how it went.
      console.error('patch progress listen failed', error);
    }
    const updated = await invoke('apply_updates');
    setStatusLine(`Patched ${updated} file(s). Opening Norrath…`);
  } catch (error) {
    console.error('apply updates failed', error);
    setStatusLine('Patcher failed — launching anyway.');
    showToast(`Patcher failed: ${errorText(error)}`);
  } finally {
    stopPatchListener();
  }
}

// The Enter World action, from the button, the Enter key and the wizard's All Clear.
export async function launch() {
  const button = els.enterWorld;
  button.disabled = true;
  try {
    await runPatcher();
    setStatusLine('Opening Norrath…');
    await invoke('launch_eq');
  } catch (error) {
    button.disabled = false;
    setStatusLine('Launch failed.');
    showToast(`Launch failed: ${errorText(error)}`);
    console.error('launch failed', error);
    return;
  }
  showToast('Launching EverQuest');
  setTimeout(() => {
    button.disabled = false;
    setStatusLine('May your bind point be safe.');
  }, REENABLE_MS);
}

export function renderPreflight(report) {
  const checks = report?.checks ?? [];
  els.preflightStrip.innerHTML = checks
    .map((check) => {
      const state = check.ok ? 'ok' : 'bad';
      return (
        `<li class="pf ${state}" title="${escapeHtml(check.detail)}">` +
        `<span class="pf-dot" role="img" aria-label="${check.ok ? 'passed' : 'needs attention'}"></span>` +
        `<span class="pf-label">${escapeHtml(check.label)}</span></li>`
      );
    })
    .join('');
  const ready = report?.ready === true;
  els.enterWorld.disabled = !ready;
  if (!ready) setStatusLine('Setup needed before you can launch.');
}

// Fetches and renders the preflight report; resolves with it, or with null on failure.
export async function loadPreflight() {
  try {
    const report = await invoke('get_preflight');
    renderPreflight(report);
    return report;
  } catch (error) {
    console.error('preflight failed', error);
    return null;
  }
}

// Whether the status line shows the greeting now (it is the only line with a strong part).
export function isGreetingShown() {
  return els.launchMeta.querySelector('strong') !== null;
}

export async function loadLastCharacter() {
  try {
    const character = await invoke('get_last_character');
    if (!character) return;
    const age = Date.now() / 1000 - character.last_played_unix;
    els.launchMeta.innerHTML =
      `Welcome back, <strong>${escapeHtml(character.name)}</strong> · last seen ${escapeHtml(formatAgo(age))}`;
    els.launchMeta.title = new Date(character.last_played_unix * 1000).toLocaleString();
  } catch (error) {
    console.error('last character failed', error);
  }
}
