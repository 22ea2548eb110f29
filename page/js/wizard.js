// The first-run setup wizard: a modal dialog with the four setup steps, their state from
// get_setup_state, one-click actions and the live "setup-progress" lines.
import { errorText, invoke, listen, settings } from './shell.js';
import { chooseWine, copyWinePackage, openWhiskyDownload, openWineDownload, useExistingEqDir } from './setup-actions.js';
import { isGreetingShown, setInstallReady } from './launch.js';
import { clearAreaError, showAreaError } from './errors.js';
import { cancelWork, isCancelled } from './cancel.js';
import { closeDialog, openDialog } from './dialogs.js';
import { createCountdown, formatElapsed } from './progress.js';
import { describeProgress, forgetSpeed, progressMarkup, resumedProgress, setProgress } from './step-progress.js';
import { refreshStatusIfStale } from './status.js';
import { formatBytes } from './format.js';
import { els, escapeHtml, installChanged, PLATFORM, setClientInstalled, setStatusLine, showToast } from './ui.js';

export const WIZARD_STEPS = [
  {
    key: 'whisky',
    label: 'Install Whisky',
    doneText: () => 'Whisky.app found at /Applications/Whisky.app',
    todoText: 'Whisky is a free, open-source Wine wrapper for Mac. Click below — it opens the download page.',
    actionLabel: 'Download Whisky',
    run: () => openWhiskyDownload(),
  },
  {
    key: 'wine_prefix',
    label: 'Initialize Wine prefix',
    doneText: () => 'Wine prefix ready',
    todoText: 'Creates a fresh Wine environment for EverQuest under Application Support.',
    estimate: { seconds: 10, text: 'Takes ~10 seconds.' },
    // Wine's first boot tells nothing of how far it is: its bar is a busy one, with the time it
    // has taken so far.
    countable: false,
    actionLabel: 'Set up',
    run: () => runSetupCommand('setup_wine_prefix', 'wine_prefix', 'Wine prefix initialized'),
  },
  {
    key: 'client',
    label: 'Download EverQuest client',
    doneText: (state) => `Installed at ${state.eq_dir ?? ''}`,
    todoText: 'Downloads the RoF2 client (~8.4 GB unzipped) and extracts it.',
    estimate: { seconds: 60 * 60, text: 'Takes 15–60 minutes depending on your connection.' },
    actionLabel: 'Download client',
    run: () => runSetupCommand('download_base_client', 'client', 'EverQuest client installed'),
  },
  {
    key: 'eqhost',
    label: 'Set login server',
    doneText: () => `Pointing at ${settings().loginServer || 'the Skarnwold login server'}`,
    todoText: 'Writes eqhost.txt so the client connects to Skarnwold.',
    actionLabel: 'Set',
    run: () => runSetupCommand('setup_eqhost', 'eqhost', 'Login server set'),
  },
];

// On Linux the first step is the player's own Wine: found on the system or chosen with a file
// picker, and checked by running it. Without one it names the distribution's package.
const WINE_STEP = {
  key: 'wine',
  label: 'Wine installed',
  doneText: (state) => `${state.wine_program ?? ''}${state.wine_version ? ` · ${state.wine_version}` : ''}`,
  todoText: 'Skarnwold runs the game with Wine.',
  actionLabel: 'Check again',
  run: () => checkWineAgain(),
};

// The Wine step's own controls: the distribution's install command with Copy, or the download
// page; and the file picker, which stays once a Wine counts so that the player can change it.
function winePicker(state, done) {
  const choose = `<button type="button" class="ghost" id="wine-choose">${done ? 'Choose another Wine…' : 'Choose Wine…'}</button>`;
  if (done) return `<div class="folder-pick wine-pick">${choose}</div>`;
  const install = state.wine_package
    ? `<div class="folder-pick wine-package"><code id="wine-package">${escapeHtml(state.wine_package)}</code>` +
      `<button type="button" class="ghost" id="wine-package-copy" aria-label="Copy the install command">Copy</button></div>`
    : '';
  const download = state.wine_package ? '' : `<button type="button" class="ghost" id="wine-download">Open download page</button>`;
  return `${install}<div class="folder-pick wine-pick">${choose}${download}</div>`;
}

const LINUX_PREFIX_TEXT = 'Creates a fresh 64-bit Wine environment for EverQuest in your data folder.';

function wineTodoText(state) {
  if (state.wine_problem) return `Wine was found but does not run: ${state.wine_problem}. Choose another Wine or install it again.`;
  if (state.wine_package) return 'Skarnwold runs the game with Wine. Install it with the command below in a terminal, or choose your own Wine program.';
  return 'Skarnwold runs the game with Wine. Install it from the download page, or choose your own Wine program.';
}

// The SetupState member that tells each step is done, and the one that blocks it while false.
const DONE_FIELD = {
  whisky: 'whisky_installed',
  wine: 'wine_installed',
  wine_prefix: 'prefix_ready',
  client: 'client_installed',
  eqhost: 'eqhost_set',
};
export const STEP_DEPS = { whisky: null, wine: null, wine_prefix: 'whisky_installed', client: 'prefix_ready', eqhost: 'client_installed' };

// The member that blocks a step on this platform: on Linux the prefix waits for Wine, not Whisky.
function dependencyOf(key) {
  if (PLATFORM === 'linux' && key === 'wine_prefix') return 'wine_installed';
  return STEP_DEPS[key];
}

const WINDOWS_CLIENT_TEXT =
  'Already have the Skarnwold client? Paste its folder below. Otherwise download a fresh copy (~8.4 GB).';

// The bytes each step's download had when its last run ended, and its whole ({ kept, total }: a
// stop or a failure keeps them for the next run), and the steps whose running download continues
// from such bytes.
const keptBytes = new Map();
const resuming = new Set();

// Steps whose command runs now, and the last progress of each (percent and label), so that a
// re-render of the steps (Re-check, another step's reload) keeps a running step's look and progress,
// and the main page can show it while the dialog is closed.
const runningSteps = new Set();
const stepProgress = new Map();
let lastState = null;
// Steps that can be stopped while they download (the back end's work area of each), and the steps
// whose stop was asked for and has not yet ended them.
const CANCELLABLE = { client: 'client' };
const cancelling = new Set();

// Whether a running step shows Cancel now: while it starts or downloads, not while it unpacks.
function canCancel(key) {
  if (!CANCELLABLE[key] || !runningSteps.has(key)) return false;
  const stage = stepProgress.get(key)?.stage;
  return stage === undefined || stage === 'downloading' || stage === 'waiting';
}

function cancelMarkup(key) {
  const pressed = cancelling.has(key);
  return (
    `<button type="button" class="ghost cancel-work step-cancel" data-cancel="${key}"${pressed ? ' disabled' : ''}>` +
    `${pressed ? 'Cancelling…' : 'Cancel'}</button>`
  );
}

// Stops a running step's download; its command then fails with the back end's cancel text.
export function cancelStep(key) {
  if (!canCancel(key) || cancelling.has(key)) return;
  cancelling.add(key);
  for (const button of document.querySelectorAll('.step-cancel')) {
    if (button.dataset.cancel !== key) continue;
    button.disabled = true;
    button.textContent = 'Cancelling…';
  }
  cancelWork(CANCELLABLE[key]);
}

// Puts Cancel in (or takes it out of) a step's progress area, as the step's state now says.
function placeCancel(area, key) {
  let button = area.querySelector('.step-cancel');
  if (!canCancel(key)) {
    button?.remove();
    return;
  }
  if (button && button.dataset.cancel === key) return;
  button?.remove();
  area.insertAdjacentHTML('beforeend', cancelMarkup(key));
  button = area.querySelector('.step-cancel');
  button.addEventListener('click', () => cancelStep(key));
}

// When each running step began (the page's clock, Date.now), for the elapsed time of a busy step and
// of a step that runs past its estimate; a timer refreshes both once a second while a step runs.
const startedAt = new Map();
let elapsedTimer = null;
// The countdown of each step that waits before its download tries again.
const waits = new Map();

function elapsedSeconds(key) {
  return startedAt.has(key) ? (Date.now() - startedAt.get(key)) / 1000 : 0;
}

function stepByKey(key) {
  return WIZARD_STEPS.find((step) => step.key === key) ?? null;
}

// A step's estimate, or, once it runs past it, the time it has taken so far.
function estimateText(step) {
  if (!step.estimate) return '';
  if (runningSteps.has(step.key) && elapsedSeconds(step.key) > step.estimate.seconds) {
    return `Taking longer than usual · running for ${formatElapsed(elapsedSeconds(step.key))}.`;
  }
  return step.estimate.text;
}

// The line under a running step's bar: the wait's countdown while it waits to try again, else the
// last progress, with the elapsed time when the bar cannot count.
function progressLabel(key) {
  const progress = stepProgress.get(key);
  if (!progress) return '';
  if (progress.waiting) return progress.waiting;
  if (progress.busy && runningSteps.has(key)) return `${progress.text} · ${formatElapsed(elapsedSeconds(key))}`;
  return progress.text;
}

function tickElapsed() {
  for (const key of runningSteps) {
    const step = stepByKey(key);
    const item = stepElement(key);
    const estimate = item?.querySelector('.step-estimate');
    if (estimate && step) estimate.textContent = estimateText(step);
    const area = progressArea(key);
    const progress = stepProgress.get(key);
    if (area && progress?.busy) setProgress(area, progress.percent, progressLabel(key), true);
  }
  renderSetupResume();
}

function watchElapsed() {
  if (runningSteps.size > 0 && elapsedTimer === null) elapsedTimer = setInterval(tickElapsed, 1000);
  if (runningSteps.size === 0 && elapsedTimer !== null) {
    clearInterval(elapsedTimer);
    elapsedTimer = null;
  }
}

function visibleSteps() {
  if (PLATFORM === 'windows') return WIZARD_STEPS.filter((step) => step.key !== 'whisky' && step.key !== 'wine_prefix');
  if (PLATFORM === 'linux') return [WINE_STEP, ...WIZARD_STEPS.filter((step) => step.key !== 'whisky')];
  return WIZARD_STEPS;
}

// Where the game folder field is offered: players on Windows and Linux often have the client on
// disk already.
function offersFolderField() {
  return PLATFORM === 'windows' || PLATFORM === 'linux';
}

function stepElement(key) {
  return [...els.setupSteps.querySelectorAll('.setup-step')].find((item) => item.dataset.step === key) ?? null;
}

function progressArea(key) {
  return [...els.setupSteps.querySelectorAll('.step-progress')].find((area) => area.dataset.progress === key) ?? null;
}

// The label of a step's button. A client download stopped in an earlier session offers to resume
// what it kept, when the setup state tells it (client_download_kept and client_download_total, in
// bytes); while the step runs, the button no longer offers what the run is doing.
function actionLabelOf(step, state) {
  if (runningSteps.has(step.key)) return step.actionLabel;
  const { kept, total } = keptOf(step.key, state);
  if (kept > 0 && total > 0) return `Resume (${formatBytes(kept)} of ${formatBytes(total)} kept)`;
  return step.actionLabel;
}

// What a step's earlier run kept, in bytes, and the whole: from this session's events, else from
// the setup state (a download stopped in an earlier session). Only the client download keeps bytes.
function keptOf(key, state = lastState) {
  if (key !== 'client') return { kept: 0, total: 0 };
  const fromEvents = keptBytes.get(key);
  if (fromEvents) return fromEvents;
  return { kept: Number(state?.client_download_kept) || 0, total: Number(state?.client_download_total) || 0 };
}

// How a run that continues what an earlier one kept starts out ("Resuming · 45% · …").
function resumeStart(key) {
  return resumedProgress(keptOf(key));
}

// A client download that was running when the launcher quit (client_download_was_running) resumes
// by itself once the setup state is known, once a session, as the player left it running.
let resumedAtStart = false;

function resumeInterruptedDownload(state) {
  if (resumedAtStart || state.client_download_was_running !== true || state.client_installed === true) return;
  if (state[dependencyOf('client')] !== true || runningSteps.has('client')) return;
  resumedAtStart = true;
  const client = visibleSteps().find((step) => step.key === 'client');
  client?.run();
}

function renderStep(step, position, state) {
  const done = state[DONE_FIELD[step.key]] === true;
  const dependency = dependencyOf(step.key);
  const blocked = dependency ? state[dependency] !== true : false;
  const stateClass = done ? 'done' : blocked ? 'blocked' : 'pending';
  const folderField = step.key === 'client' && offersFolderField() && !done;
  let text = done ? step.doneText(state) : folderField ? WINDOWS_CLIENT_TEXT : step.todoText;
  if (step.key === 'wine' && !done) text = wineTodoText(state);
  if (step.key === 'wine_prefix' && PLATFORM === 'linux' && !done) text = LINUX_PREFIX_TEXT;
  const placeholder = PLATFORM === 'windows' ? 'C:\\Games\\Skarnwold' : '/home/you/Games/everquest_rof2';
  const estimate = !done && !folderField ? estimateText(step) : '';

  let picker = folderField
    ? `<div class="folder-pick"><input type="text" id="eqdir-input" class="folder-input" ` +
      `placeholder="${placeholder}" aria-label="Game folder" value="${escapeHtml(state.eq_dir ?? '')}">` +
      `<button type="button" class="ghost" id="eqdir-use">Use folder</button></div>`
    : '';
  if (step.key === 'wine') picker = winePicker(state, done);
  const running = runningSteps.has(step.key);
  const trailing = done
    ? `<span class="step-check" role="img" aria-label="Done">✓</span>`
    : `<button type="button" class="ghost step-action" data-step="${step.key}"${blocked || running ? ' disabled' : ''}>` +
      `${escapeHtml(actionLabelOf(step, state))}</button>`;

  return (
    `<li class="setup-step ${stateClass}${running ? ' active' : ''}" data-step="${step.key}" tabindex="-1">` +
    `<span class="step-num" aria-hidden="true">${position}</span>` +
    `<div class="step-body"><strong>${escapeHtml(step.label)}</strong><em>${escapeHtml(text)}` +
    `${estimate ? ` <span class="step-estimate">${escapeHtml(estimate)}</span>` : ''}</em>${picker}` +
    progressMarkup(step.key, step.label, stepProgress.get(step.key), progressLabel(step.key), canCancel(step.key) ? cancelMarkup(step.key) : '') +
    `</div>${trailing}</li>`
  );
}

export function renderWizardSteps(state) {
  lastState = state;
  const visible = visibleSteps();
  els.setupSteps.innerHTML = visible.map((step, index) => renderStep(step, index + 1, state)).join('');

  for (const button of els.setupSteps.querySelectorAll('.step-action')) {
    const step = visible.find((candidate) => candidate.key === button.dataset.step);
    button.addEventListener('click', () => step.run());
  }
  for (const button of els.setupSteps.querySelectorAll('.step-cancel')) {
    button.addEventListener('click', () => cancelStep(button.dataset.cancel));
  }
  document.getElementById('eqdir-use')?.addEventListener('click', () => useExistingEqDir());
  document.getElementById('wine-choose')?.addEventListener('click', () => chooseWine());
  document.getElementById('wine-download')?.addEventListener('click', () => openWineDownload());
  document.getElementById('wine-package-copy')?.addEventListener('click', () => copyWinePackage(state.wine_package));
  els.setupLaunch.disabled = state.ready !== true;
  renderSetupResume();
}

// The main page's view of an unfinished setup: where it stands, the running step's progress, the
// last setup error, and "Continue setup", which opens the dialog again on the step to take next.
function renderSetupResume() {
  const box = els.setupResume;
  if (!box) return;
  const state = lastState;
  if (!state || state.ready === true) {
    box.hidden = true;
    return;
  }
  const visible = visibleSteps();
  const done = visible.filter((step) => state[DONE_FIELD[step.key]] === true).length;
  const runningStep = visible.find((step) => runningSteps.has(step.key));
  const next = visible.find((step) => state[DONE_FIELD[step.key]] !== true);
  if (runningStep) {
    els.setupResumeText.textContent = `Setup: ${done} of ${visible.length} steps done · now: ${runningStep.label}`;
  } else if (next) {
    els.setupResumeText.textContent = `Setup: ${done} of ${visible.length} steps done · next: ${next.label}`;
  } else {
    els.setupResumeText.textContent = `Setup: ${done} of ${visible.length} steps done`;
  }
  const area = box.querySelector('.step-progress');
  const progress = runningStep ? stepProgress.get(runningStep.key) : null;
  if (progress) {
    area.hidden = false;
    setProgress(area, progress.percent, progressLabel(runningStep.key), progress.busy);
  } else {
    area.hidden = true;
  }
  placeCancel(area, runningStep?.key ?? '');
  box.hidden = false;
}

// The step to take next: the running one, else the first one not done.
function currentStepKey() {
  const visible = visibleSteps();
  const runningStep = visible.find((step) => runningSteps.has(step.key));
  if (runningStep) return runningStep.key;
  return visible.find((step) => !lastState || lastState[DONE_FIELD[step.key]] !== true)?.key ?? null;
}

// "Continue setup": opens the dialog with the current step in view and focused (its action when it
// can be started, else the step itself).
// Whether the last loaded setup state was complete (null before the first load).
export function lastSetupReady() {
  return lastState ? lastState.ready === true : null;
}

export function continueSetup() {
  showSetupDialog();
  const key = currentStepKey();
  const item = key ? stepElement(key) : null;
  if (!item) return;
  item.scrollIntoView({ block: 'nearest' });
  const action = item.querySelector('.step-action:not(:disabled)');
  (action ?? item).focus();
}

// The dialog is modal and goes through the page's stack of dialogs: while it is on top the rest of
// the page is inert, and closing gives focus back to where it was.
export function showSetupDialog() {
  const firstAction = els.setupSteps.querySelector('.step-action:not(:disabled)');
  openDialog(els.setupModal, { focus: firstAction ?? els.setupDismiss });
}

export function hideSetupDialog() {
  closeDialog(els.setupModal);
}

// Loads the setup state and renders the steps. Closes the dialog when setup is complete; opens it
// when not, but only if asked to (the start-up load). Resolves with the state, or null on failure.
export async function loadSetupState({ open = false, keepStatusLine = false } = {}) {
  let state;
  try {
    state = await invoke('get_setup_state');
    renderWizardSteps(state);
    setClientInstalled(state.client_installed === true);
  } catch (error) {
    console.error('setup state failed', error);
    // Enter World then follows the checks alone; the line says why nothing more is known.
    setInstallReady(null, { fromSetupState: true });
    if (!keepStatusLine && !isGreetingShown()) setStatusLine('Could not read the setup state. Re-check, or try Enter World.');
    return null;
  }
  setInstallReady(state.ready === true, { fromSetupState: true });
  if (state.ready === true) {
    hideSetupDialog();
    clearAreaError('setup');
    // The line goes back to its welcome, except over the greeting of the last character: at
    // start-up this answer usually comes after the greeting and would otherwise always hide it.
    // A refresh after a patch or a pack download leaves the line to the work that wrote it.
    if (!keepStatusLine && !isGreetingShown()) setStatusLine('Ready when you are, traveler.');
  } else if (open) {
    showSetupDialog();
  }
  resumeInterruptedDownload(state);
  return state;
}

export function setStepActive(key, active) {
  const item = stepElement(key);
  if (!item) return;
  item.classList.toggle('active', active);
  if (active) runningSteps.add(key);
  const button = item.querySelector('.step-action');
  if (button) button.disabled = active;
  const runningStep = active ? stepByKey(key) : null;
  if (button && runningStep) button.textContent = actionLabelOf(runningStep, lastState);
  if (active) {
    startedAt.set(key, Date.now());
    const busy = stepByKey(key)?.countable === false;
    const resumed = busy ? null : resumeStart(key);
    stepProgress.set(key, resumed ? { ...resumed, busy } : { percent: 0, text: 'Starting…', busy });
    const area = progressArea(key);
    if (area) {
      area.hidden = false;
      setProgress(area, resumed?.percent ?? 0, progressLabel(key), busy);
    }
  } else {
    runningSteps.delete(key);
    startedAt.delete(key);
    stepProgress.delete(key);
    forgetSpeed(key);
    cancelling.delete(key);
    waits.get(key)?.stop();
    waits.delete(key);
    const estimate = item.querySelector('.step-estimate');
    const step = stepByKey(key);
    if (estimate && step) estimate.textContent = estimateText(step);
  }
  watchElapsed();
  const area = progressArea(key);
  if (area) placeCancel(area, key);
  renderSetupResume();
}

export async function runSetupCommand(command, key, successMessage) {
  if (runningSteps.has(key)) return;
  clearAreaError('setup');
  if (keptOf(key).kept > 0) resuming.add(key);
  else resuming.delete(key);
  setStepActive(key, true);
  try {
    await invoke(command);
    keptBytes.delete(key);
    refreshStatusIfStale();
    showToast(successMessage);
  } catch (error) {
    const retry = [{ label: 'Retry', run: () => runSetupCommand(command, key, successMessage) }];
    if (isCancelled(error)) {
      // Stopped by the player: no failure, and Retry continues the download from where it stopped.
      showAreaError('setup', errorText(error), retry, { note: true });
    } else {
      console.error(`${command} failed`, error);
      showAreaError('setup', `Setup failed: ${errorText(error)}`, retry);
    }
  }
  setStepActive(key, false);
  // The step may have changed more than its own state (the client folder, its patch notes, the
  // packs in it): everything that depends on the install is asked for again.
  await installChanged();
}

// Linux: looks for Wine again after the player installed it.
export async function checkWineAgain() {
  clearAreaError('setup');
  const state = await loadSetupState({ keepStatusLine: true });
  if (state && state.wine_installed !== true) showToast('Still no working Wine. Install it, or choose your Wine program.');
}

let setupProgressSubscribed = false;

function showSetupWait(payload) {
  const key = payload.step;
  let wait = waits.get(key);
  if (!wait) {
    wait = createCountdown((text) => {
      const progress = stepProgress.get(key);
      if (!progress) return;
      progress.waiting = text;
      const area = progressArea(key);
      if (area) setProgress(area, progress.percent, text);
      renderSetupResume();
    });
    waits.set(key, wait);
  }
  const former = stepProgress.get(key);
  const percent = payload.total ? Math.floor((Number(payload.received) * 100) / Number(payload.total)) : (former?.percent ?? 0);
  stepProgress.set(key, { percent, text: former?.text ?? '', stage: 'waiting', busy: false, waiting: '' });
  // The wait is no download time: the speed starts again after it.
  forgetSpeed(key);
  const area = progressArea(key);
  if (area) {
    area.hidden = false;
    placeCancel(area, key);
  }
  wait.start(payload);
}

function showSetupProgress({ payload }) {
  if (!payload) return;
  const area = progressArea(payload.step);
  if (!area) return;
  if (payload.stage === 'waiting') {
    if (runningSteps.has(payload.step)) showSetupWait(payload);
    return;
  }
  waits.get(payload.step)?.stop();
  area.hidden = false;
  const received = Number(payload.received) || 0;
  const total = Number(payload.total) || 0;
  // Until its sizes are known ("Connecting…"), a resumed download stays at what it kept rather
  // than dropping back to 0.
  const held = payload.stage === 'downloading' && total === 0 && resuming.has(payload.step) ? resumeStart(payload.step) : null;
  if (held && runningSteps.has(payload.step)) {
    stepProgress.set(payload.step, { ...held, stage: payload.stage, busy: false });
    setProgress(area, held.percent, progressLabel(payload.step));
    placeCancel(area, payload.step);
    renderSetupResume();
    return;
  }
  const { text, busy } = describeProgress(payload, { resuming: resuming.has(payload.step) });
  // Kept for re-renders and the main page only while the step's command runs: a late event of a
  // finished step shows in the dialog but is not carried further.
  if (runningSteps.has(payload.step)) {
    if (payload.stage === 'downloading' && received > 0) keptBytes.set(payload.step, { kept: received, total });
    stepProgress.set(payload.step, { percent: payload.percent, text, stage: payload.stage, busy });
    setProgress(area, payload.percent, progressLabel(payload.step), busy);
    placeCancel(area, payload.step);
    renderSetupResume();
  } else {
    setProgress(area, payload.percent, text, busy);
  }
}

export async function subscribeSetupProgress() {
  if (setupProgressSubscribed) return;
  setupProgressSubscribed = true;
  try {
    await listen('setup-progress', showSetupProgress);
  } catch (error) {
    console.error('setup progress listen failed', error);
  }
}
