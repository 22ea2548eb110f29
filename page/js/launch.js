// The launch bar: Enter World (patch, then start the game), the preflight strip and the greeting.
import { errorText, invoke, listen } from './shell.js';
import { countOf, formatAgo, formatBytes } from './format.js';
import { clearAreaError, showAreaError } from './errors.js';
import { cancelWork, isCancelled, PATCH_CANCELLED } from './cancel.js';
import { createRateMeter, rateText } from './speed.js';
import { createCountdown } from './progress.js';
import { refreshStatusIfStale } from './status.js';
import { els, escapeHtml, installChanged, setStatusLine, showToast } from './ui.js';

// True from the press of Enter World until the launch has ended: the game still ran when launch_eq
// stopped watching it (a few seconds after its start; the Playing state follows), or the launch
// failed or stopped for the player's choice. Loads that would enable Enter World leave it disabled meanwhile, so that one
// press starts one game.
let launching = false;

export function isLaunching() {
  return launching || repairing || playing;
}

// True while the game the launcher started runs: Enter World reads "Playing" and stays unlit,
// and the back end is asked every few seconds (get_game_state, one flag's load) until it says the
// game has ended. A back end that cannot answer ends the state, so the player is never locked out.
let playing = false;
let playingTimer = null;
const PLAYING_POLL_MS = 3000;

function setPlaying(now) {
  playing = now;
  els.enterWorld.querySelector('.text').textContent = now ? 'Playing' : 'Enter World';
  clearTimeout(playingTimer);
  playingTimer = now ? setTimeout(askWhetherPlaying, PLAYING_POLL_MS) : null;
  updateEnterWorld();
}

async function askWhetherPlaying() {
  let state = null;
  try {
    state = await invoke('get_game_state');
  } catch (error) {
    console.error('game state failed', error);
  }
  if (!playing) return;
  if (state?.playing === true) {
    playingTimer = setTimeout(askWhetherPlaying, PLAYING_POLL_MS);
  } else {
    setPlaying(false);
  }
}

// True while a Repair runs; Enter World waits for it as for a launch.
let repairing = false;

// The patch work that runs now (an update check and apply, for a launch or a Repair): its bar and
// Cancel in the launch bar, and whether the player asked to stop it.
let patchBusy = false;
let patchCancelled = false;

function beginPatchWork() {
  patchBusy = true;
  patchCancelled = false;
  setPatchBar(0);
  els.patchCancel.disabled = false;
  els.patchCancel.textContent = 'Cancel';
  els.patchWork.hidden = false;
  els.repairInstall.disabled = true;
}

function endPatchWork() {
  patchBusy = false;
  els.patchWork.hidden = true;
  els.repairInstall.disabled = false;
}

function setPatchBar(percent) {
  const value = Math.max(0, Math.min(100, Math.floor(Number(percent) || 0)));
  els.patchWork.querySelector('.step-bar-fill').style.width = `${value}%`;
  els.patchWork.querySelector('.step-bar').setAttribute('aria-valuenow', String(value));
}

// Cancel of the patch work: the back end stops the check or the download where it stands, keeps
// the files already updated and the part of the current one, and the command ends with its text.
export function cancelPatch() {
  if (!patchBusy || patchCancelled) return;
  patchCancelled = true;
  els.patchCancel.disabled = true;
  els.patchCancel.textContent = 'Cancelling…';
  cancelWork('patch');
}

// The clock of the patch's speed meter; tests may replace it.
let clock = () => performance.now();
let patchMeter = null;

export function setPatchClock(now) {
  clock = now;
}

// The one active "patch-progress" listener's stop function, or null.
let stopPatchProgress = null;

function stopPatchListener() {
  if (stopPatchProgress) {
    stopPatchProgress();
    stopPatchProgress = null;
  }
}

// The wait before the patch's download tries again, counted down in the status line.
const patchWait = createCountdown((text) => setStatusLine(text));

function showPatchProgress({ payload }) {
  if (!payload) return;
  if (payload.stage === 'waiting') {
    // The wait is no download time: the speed starts again after it.
    patchMeter = null;
    patchWait.start(payload);
    return;
  }
  patchWait.stop();
  if (payload.stage === 'downloading') {
    const percent = payload.bytes_total ? Math.floor((payload.bytes_done * 100) / payload.bytes_total) : 0;
    patchMeter ??= createRateMeter({ now: () => clock() });
    const speed = rateText(patchMeter.update(payload.bytes_done, payload.bytes_total));
    setPatchBar(percent);
    setStatusLine(
      `${repairing ? 'Repairing' : 'Patching'} ${payload.files_done}/${payload.files_total} · ` +
        `${formatBytes(payload.bytes_done)}/${formatBytes(payload.bytes_total)} (${percent}%)` +
        `${speed ? ` · ${speed}` : ''} — ${payload.current_file}`,
    );
  } else if (payload.stage === 'done') {
    setStatusLine(`Patch complete — ${countOf(payload.files_done, 'file')} updated.`);
  }
}

// The choices after a failed update check or patch: try again, or start the game as it is.
function patchFailed(message, options = {}) {
  showAreaError(
    'launch',
    message,
    [
      { label: 'Retry', run: () => launch(), primary: true },
      { label: 'Play anyway', run: () => launch({ patch: false }) },
    ],
    options,
  );
}

// Brings the client up to date. Resolves with true when the client is up to date or was patched,
// and with false after a failure, which it has shown with Retry and Play anyway: the game is not
// started on a client whose state is unknown unless the player chooses so.
// A patch stopped by the player: its text, with Retry (which resumes) and Play anyway.
function patchCancelledByPlayer(error) {
  setStatusLine('Patching cancelled.');
  patchFailed(errorText(error), { note: true });
}

// Runs apply_updates with its progress lines; resolves with the number of files replaced.
async function applyWithProgress() {
  stopPatchListener();
  patchMeter = null;
  try {
    try {
      stopPatchProgress = await listen('patch-progress', showPatchProgress);
    } catch (error) {
      // Without progress lines the patch still runs; its answer tells how it went.
      console.error('patch progress listen failed', error);
    }
    return await invoke('apply_updates');
  } finally {
    stopPatchListener();
    patchWait.stop();
    patchMeter = null;
  }
}

export async function runPatcher() {
  beginPatchWork();
  try {
    return await checkAndPatch();
  } finally {
    endPatchWork();
  }
}

async function checkAndPatch() {
  setStatusLine('Checking for client updates…');
  let check;
  try {
    check = await invoke('check_for_updates');
  } catch (error) {
    if (isCancelled(error)) {
      patchCancelledByPlayer(error);
      return false;
    }
    console.error('update check failed', error);
    setStatusLine('Update check failed. Retry, or play anyway.');
    patchFailed(`Update check failed: ${errorText(error)}`);
    return false;
  }

  // The patch host answered: a status pill that says the realm is unreachable is asked again.
  refreshStatusIfStale();
  const files = check?.files_to_update ?? [];
  if (files.length === 0) {
    setStatusLine(`Client up to date (manifest ${check?.manifest_version}).`);
    return true;
  }
  // A stop asked for as the check ended: the patch does not begin.
  if (patchCancelled) {
    patchCancelledByPlayer(PATCH_CANCELLED);
    return false;
  }
  setStatusLine(`${countOf(files.length, 'file')} to update — ${formatBytes(check.total_bytes)}…`);

  try {
    const updated = await applyWithProgress();
    // What an earlier Verify found is what this patch put right.
    clearAreaError('verify');
    setStatusLine(`Patched ${countOf(updated, 'file')}. Opening Norrath…`);
    return true;
  } catch (error) {
    if (isCancelled(error)) {
      patchCancelledByPlayer(error);
      return false;
    }
    console.error('apply updates failed', error);
    setStatusLine('Patcher failed. Retry, or play anyway.');
    patchFailed(`Patcher failed: ${errorText(error)}`);
    return false;
  } finally {
    // The patch changed files (or some of them): what depends on the install is asked for again.
    installChanged({ keepStatusLine: true });
  }
}

// Repair: reads every client file against the manifest, whatever the digest cache holds, and
// fetches again what differs, with the patch's progress and Cancel. Verify keeps its quick size
// check. The page then asks again for what the install shows.
export async function runRepair() {
  if (launching || repairing || patchBusy || playing) return;
  repairing = true;
  els.enterWorld.disabled = true;
  clearAreaError('repair');
  beginPatchWork();
  const retry = [{ label: 'Retry', run: () => runRepair() }];
  try {
    setStatusLine('Repair: reading every client file…');
    const check = await invoke('check_for_updates', { full: true });
    const files = check?.files_to_update ?? [];
    if (files.length === 0) {
      clearAreaError('verify');
      setStatusLine('Repair: every client file is intact.');
      showToast('Repair: every client file is intact');
      return;
    }
    if (patchCancelled) throw PATCH_CANCELLED;
    setStatusLine(`Repair: ${countOf(files.length, 'file')} to fetch again — ${formatBytes(check.total_bytes)}…`);
    const updated = await applyWithProgress();
    clearAreaError('verify');
    setStatusLine(`Repair complete — ${countOf(updated, 'file')} fetched again.`);
    showToast(`Repaired ${countOf(updated, 'file')}`);
  } catch (error) {
    if (isCancelled(error)) {
      setStatusLine('Repair cancelled.');
      showAreaError('repair', errorText(error), retry, { note: true });
    } else {
      console.error('repair failed', error);
      setStatusLine('Repair failed.');
      showAreaError('repair', `Repair failed: ${errorText(error)}`, retry);
    }
  } finally {
    endPatchWork();
    repairing = false;
    updateEnterWorld();
    // What the repair fetched (or found) is what the checks strip and the panels should show.
    await installChanged({ keepStatusLine: true });
  }
}

// The Enter World action, from the button, the Enter key, the wizard's All Clear and the launch
// area's Retry; Play anyway starts the game without the patch step.
export async function launch({ patch = true } = {}) {
  if (launching || playing) return;
  const button = els.enterWorld;
  button.disabled = true;
  launching = true;
  clearAreaError('launch');
  try {
    if (patch && !(await runPatcher())) {
      launching = false;
      updateEnterWorld();
      return;
    }
    // launch_eq answers once the game has run for a few seconds: one that closes at once fails.
    setStatusLine('Starting the game…');
    await invoke('launch_eq');
    refreshStatusIfStale();
  } catch (error) {
    launching = false;
    updateEnterWorld();
    setStatusLine('Launch failed.');
    showAreaError('launch', `Launch failed: ${errorText(error)}`, [{ label: 'Retry', run: () => launch(), primary: true }]);
    console.error('launch failed', error);
    return;
  }
  launching = false;
  setPlaying(true);
  showToast('Launching EverQuest');
  setStatusLine('May your bind point be safe.');
}

// Enter World is lit only once the setup state is known (answered or failed to answer) and the
// latest word on the install (the setup state or the checks, whichever came last) says it is
// ready: until then nothing on the page claims the game can start.
let setupKnown = false;
let installReady = false;

export function setInstallReady(ready, { fromSetupState = false } = {}) {
  if (fromSetupState) setupKnown = true;
  if (ready !== null) installReady = ready === true;
  updateEnterWorld();
}

export function updateEnterWorld() {
  els.enterWorld.disabled = !setupKnown || !installReady || isLaunching();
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
  setInstallReady(ready);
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
