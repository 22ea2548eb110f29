// The first-run setup wizard: a modal dialog with the four setup steps, their state from
// get_setup_state, one-click actions and the live "setup-progress" lines.
import { errorText, invoke, listen, settings } from './shell.js';
import { isGreetingShown } from './launch.js';
import { els, escapeHtml, PLATFORM, setStatusLine, showToast } from './ui.js';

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
    todoText: 'Creates a fresh Wine environment for EverQuest under Application Support. Takes ~10 seconds.',
    actionLabel: 'Set up',
    run: () => runSetupCommand('setup_wine_prefix', 'wine_prefix', 'Wine prefix initialized'),
  },
  {
    key: 'client',
    label: 'Download EverQuest client',
    doneText: (state) => `Installed at ${state.eq_dir ?? ''}`,
    todoText:
      'Downloads the RoF2 client (~8.4 GB unzipped) and extracts it. Takes 15–60 minutes depending on your connection.',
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

// The SetupState member that tells each step is done, and the one that blocks it while false.
const DONE_FIELD = { whisky: 'whisky_installed', wine_prefix: 'prefix_ready', client: 'client_installed', eqhost: 'eqhost_set' };
export const STEP_DEPS = { whisky: null, wine_prefix: 'whisky_installed', client: 'prefix_ready', eqhost: 'client_installed' };

const WINDOWS_CLIENT_TEXT =
  'Already have the Skarnwold client? Paste its folder below. Otherwise download a fresh copy (~8.4 GB).';

const STAGE_LABELS = {
  downloading: 'Downloading',
  extracting: 'Extracting',
  initializing: 'Initializing',
  done: 'Done',
  error: 'Error',
};

function stepElement(key) {
  return [...els.setupSteps.querySelectorAll('.setup-step')].find((item) => item.dataset.step === key) ?? null;
}

function progressArea(key) {
  return [...els.setupSteps.querySelectorAll('.step-progress')].find((area) => area.dataset.progress === key) ?? null;
}

function renderStep(step, position, state) {
  const done = state[DONE_FIELD[step.key]] === true;
  const dependency = STEP_DEPS[step.key];
  const blocked = dependency ? state[dependency] !== true : false;
  const stateClass = done ? 'done' : blocked ? 'blocked' : 'pending';
  const windowsClient = step.key === 'client' && PLATFORM === 'windows' && !done;
  const text = done ? step.doneText(state) : windowsClient ? WINDOWS_CLIENT_TEXT : step.todoText;

  const picker = windowsClient
    ? `<div class="folder-pick"><input type="text" id="eqdir-input" class="folder-input" ` +
      `placeholder="C:\\Games\\Skarnwold" aria-label="Game folder" value="${escapeHtml(state.eq_dir ?? '')}">` +
      `<button type="button" class="ghost" id="eqdir-use">Use folder</button></div>`
    : '';
  const trailing = done
    ? `<span class="step-check" role="img" aria-label="Done">✓</span>`
    : `<button type="button" class="ghost step-action" data-step="${step.key}"${blocked ? ' disabled' : ''}>` +
      `${escapeHtml(step.actionLabel)}</button>`;

  return (
    `<li class="setup-step ${stateClass}" data-step="${step.key}">` +
    `<span class="step-num" aria-hidden="true">${position}</span>` +
    `<div class="step-body"><strong>${escapeHtml(step.label)}</strong><em>${escapeHtml(text)}</em>${picker}` +
    `<div class="step-progress" data-progress="${step.key}" hidden>` +
    `<div class="step-bar" role="progressbar" aria-label="${escapeHtml(step.label)}" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0">` +
    `<div class="step-bar-fill" style="width: 0%"></div></div>` +
    `<span class="step-progress-label"></span></div></div>` +
    `${trailing}</li>`
  );
}

export function renderWizardSteps(state) {
  const visible =
    PLATFORM === 'windows'
      ? WIZARD_STEPS.filter((step) => step.key !== 'whisky' && step.key !== 'wine_prefix')
      : WIZARD_STEPS;
  els.setupSteps.innerHTML = visible.map((step, index) => renderStep(step, index + 1, state)).join('');

  for (const button of els.setupSteps.querySelectorAll('.step-action')) {
    const step = WIZARD_STEPS.find((candidate) => candidate.key === button.dataset.step);
    button.addEventListener('click', () => step.run());
  }
  document.getElementById('eqdir-use')?.addEventListener('click', () => useExistingEqDir());
  els.setupLaunch.disabled = state.ready !== true;
}

// The dialog is modal: while it shows, the rest of the page is inert (neither focusable nor
// clickable), and focus moves into it; closing gives focus back to where it was.
let focusBeforeDialog = null;

function backgroundRegions() {
  return [...document.querySelector('.frame').children].filter((child) => child !== els.setupModal && child !== els.toast);
}

export function showSetupDialog() {
  if (!els.setupModal.hidden) return;
  focusBeforeDialog = document.activeElement;
  els.setupModal.hidden = false;
  for (const region of backgroundRegions()) region.inert = true;
  const firstAction = els.setupSteps.querySelector('.step-action:not(:disabled)');
  (firstAction ?? els.setupDismiss).focus();
}

export function hideSetupDialog() {
  if (els.setupModal.hidden) return;
  const focusWasInside = els.setupModal.contains(document.activeElement);
  els.setupModal.hidden = true;
  for (const region of backgroundRegions()) region.inert = false;
  if (focusWasInside && focusBeforeDialog?.isConnected) focusBeforeDialog.focus();
  focusBeforeDialog = null;
}

export function isSetupDialogOpen() {
  return !els.setupModal.hidden;
}

// Loads the setup state and renders the steps. Closes the dialog when setup is complete; opens it
// when not, but only if asked to (the start-up load). Resolves with the state, or null on failure.
export async function loadSetupState({ open = false } = {}) {
  let state;
  try {
    state = await invoke('get_setup_state');
    renderWizardSteps(state);
  } catch (error) {
    console.error('setup state failed', error);
    return null;
  }
  if (state.ready === true) {
    hideSetupDialog();
    els.enterWorld.disabled = false;
    // The line goes back to its welcome, except over the greeting of the last character: at
    // start-up this answer usually comes after the greeting and would otherwise always hide it.
    if (!isGreetingShown()) setStatusLine('Ready when you are, traveler.');
  } else if (open) {
    showSetupDialog();
    els.enterWorld.disabled = true;
  }
  return state;
}

export function setStepActive(key, active) {
  const item = stepElement(key);
  if (!item) return;
  item.classList.toggle('active', active);
  const button = item.querySelector('.step-action');
  if (button) button.disabled = active;
  if (active) {
    const area = progressArea(key);
    if (area) {
      area.hidden = false;
      setProgress(area, 0, 'Starting…');
    }
  }
}

function setProgress(area, percent, label) {
  const value = Math.max(0, Math.min(100, Number(percent) || 0));
  area.querySelector('.step-bar-fill').style.width = `${value}%`;
  area.querySelector('.step-bar').setAttribute('aria-valuenow', String(value));
  area.querySelector('.step-progress-label').textContent = label;
}

export async function runSetupCommand(command, key, successMessage) {
  setStepActive(key, true);
  try {
    await invoke(command);
    showToast(successMessage);
  } catch (error) {
    showToast(`Setup failed: ${errorText(error)}`);
    console.error(`${command} failed`, error);
  }
  setStepActive(key, false);
  await loadSetupState();
}

export async function openWhiskyDownload() {
  try {
    await invoke('open_whisky_download');
    showToast('Whisky download opened. Drag Whisky.app to /Applications, then hit Re-check.');
  } catch (error) {
    showToast(`Could not open browser: ${errorText(error)}`);
  }
}

// Windows only: use a game folder that the player already has.
export async function useExistingEqDir() {
  const input = document.getElementById('eqdir-input');
  const path = (input?.value ?? '').trim();
  if (path === '') {
    showToast('Enter the folder that contains eqgame.exe.');
    return;
  }
  try {
    await invoke('set_eq_dir', { path });
  } catch (error) {
    showToast(`Couldn't use that folder: ${errorText(error)}`);
    return;
  }
  showToast('Game folder set. Re-checking…');
  await loadSetupState();
}

let setupProgressSubscribed = false;

function showSetupProgress({ payload }) {
  if (!payload) return;
  const area = progressArea(payload.step);
  if (!area) return;
  area.hidden = false;
  const stage = STAGE_LABELS[payload.stage] ?? String(payload.stage ?? '');
  const detail = payload.detail ? ` · ${payload.detail}` : '';
  setProgress(area, payload.percent, `${stage} · ${payload.percent}%${detail}`);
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
