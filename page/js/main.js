// Start-up of the page: the element table, the handlers, the start-up loads in their order, the
// status timer and the keyboard.
import { invoke, openExternal, settings } from './shell.js';
import { cancelToastTimer, els, fillElements, onInstallChange, setPlatform, showToast } from './ui.js';
import { loadPatchNotes, refreshStatus, refreshStatusIfStale, runVerify } from './status.js';
import { cancelPatch, launch, loadLastCharacter, loadPreflight, runRepair } from './launch.js';
import {
  continueSetup,
  hideSetupDialog,
  lastSetupReady,
  loadSetupState,
  subscribeSetupProgress,
} from './wizard.js';
import { downloadPack, loadModPacks, loadMods, MOD_KEYS, saveMods, subscribeProgress } from './mods.js';
import { checkLauncherUpdate, dismissUpdateBanner } from './update.js';
import { attachDiagnostics } from './diagnostics.js';
import { escapeTopDialog, keepFocusInTopDialog, topDialog } from './dialogs.js';
import { onRecovered } from './errors.js';
import { attachPresetPicker, fitPresetsToPlatform } from './preset.js';
import { attachHelp, openLogsFolder, showPreviousCrash } from './help.js';
import { attachQuitQuestion } from './quit.js';

const STATUS_INTERVAL_MS = 60000;
let statusTimer = null;

// The rail's addresses come from the build-time settings when the shell gives them; the markup
// holds the production defaults.
function linkTargets() {
  const { siteBaseUrl, discordInviteUrl } = settings();
  const site = siteBaseUrl ? String(siteBaseUrl).replace(/\/+$/, '') : null;
  return {
    wiki: site && `${site}/wiki`,
    discord: discordInviteUrl || null,
    forums: site && `${site}/forums`,
    changelog: site && `${site}/changelog`,
  };
}

// The logs folder opens in the system's file browser; a failure says so in a small dialog with the
// folder's path to copy (help.js).
function attachLogsLink() {
  document.getElementById('open-logs')?.addEventListener('click', (event) => {
    event.preventDefault();
    openLogsFolder();
  });
}

function attachExternalLinks() {
  const targets = linkTargets();
  for (const link of document.querySelectorAll('a[data-ext]')) {
    const target = targets[link.dataset.link];
    if (target) link.href = target;
    link.addEventListener('click', (event) => {
      event.preventDefault();
      openExternal(link.href);
    });
  }
}

// Enter launches, as a click on Enter World does, unless a dialog shows, the button is
// disabled, or the focused element takes Enter itself: a text field, a selector or a text area, and
// also a button or a link, which Enter activates.
function takesEnter(element) {
  if (!element) return false;
  if (element.isContentEditable) return true;
  const tag = element.tagName;
  if (tag === 'SELECT' || tag === 'TEXTAREA' || tag === 'BUTTON') return true;
  if (tag === 'A' && element.hasAttribute('href')) return true;
  if (tag === 'INPUT') {
    const type = (element.getAttribute('type') || 'text').toLowerCase();
    return !['checkbox', 'radio', 'range', 'color', 'file'].includes(type);
  }
  return false;
}

function onKeyDown(event) {
  if (event.key === 'Tab') {
    keepFocusInTopDialog(event);
    return;
  }
  if (event.key === 'Escape') {
    if (escapeTopDialog()) event.preventDefault();
    return;
  }
  if (event.key !== 'Enter' || event.repeat || event.isComposing) return;
  if (topDialog() || els.enterWorld.disabled || takesEnter(document.activeElement)) return;
  event.preventDefault();
  launch();
}

function attachHandlers() {
  els.refreshStatus.addEventListener('click', () => refreshStatus());
  els.verifyInstall.addEventListener('click', () => runVerify());
  els.repairInstall.addEventListener('click', () => runRepair());
  els.patchCancel.addEventListener('click', () => cancelPatch());
  for (const key of MOD_KEYS) els.modChecks[key].addEventListener('change', () => saveMods());
  attachPresetPicker();
  els.perfPreset.addEventListener('change', () => saveMods());
  els.enterWorld.addEventListener('click', () => launch());
  for (const button of document.querySelectorAll('.toggle-list .mod-action')) {
    button.addEventListener('click', () => downloadPack(button.dataset.pack, button));
  }
  attachExternalLinks();
  attachLogsLink();
  attachDiagnostics();
  attachHelp();
  attachQuitQuestion();
  els.updateDismiss.addEventListener('click', () => dismissUpdateBanner());
  els.setupDismiss.addEventListener('click', () => hideSetupDialog());
  els.setupRecheck.addEventListener('click', () => {
    loadSetupState();
    loadPreflight();
  });
  els.setupContinue.addEventListener('click', () => continueSetup());
  els.setupLaunch.addEventListener('click', () => {
    hideSetupDialog();
    launch();
  });
  document.addEventListener('keydown', onKeyDown);
}

async function resolvePlatform() {
  let platform = 'macos';
  try {
    const answer = await invoke('get_platform');
    if (['windows', 'macos', 'linux'].includes(answer)) platform = answer;
  } catch (error) {
    console.error('platform failed', error);
  }
  setPlatform(platform);
  fitPresetsToPlatform(platform);
}

// Asks again for everything a change of the install can touch: the setup state, the checks, the
// patch notes (read from the game folder), and the mod switches after the pack list (whose verdict
// on a missing pack stands over a saved switch). When setup has just become complete the page then
// shows what a fresh start would, the greeting included.
async function refreshInstall({ keepStatusLine = false, modState = true } = {}) {
  const wasReady = lastSetupReady();
  const packsThenMods = loadModPacks().then(() => (modState ? loadMods() : undefined));
  const [state] = await Promise.all([loadSetupState({ keepStatusLine }), loadPreflight(), loadPatchNotes(), packsThenMods]);
  if (state?.ready === true && wasReady === false && !keepStatusLine) await loadLastCharacter();
}

async function animationsEnded() {
  // One frame first, so that what the answers showed has started its animations.
  await new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const finite = document.getAnimations().filter((animation) => {
    const timing = animation.effect?.getComputedTiming?.();
    return timing && Number.isFinite(timing.endTime);
  });
  await Promise.allSettled(finite.map((animation) => animation.finished));
}

function start() {
  fillElements();
  attachHandlers();
  onInstallChange(refreshInstall);
  // A Retry that worked shows that the host answers again: what the failure left stale (the status
  // pill first of all) is asked for again.
  onRecovered(() => refreshStatusIfStale());

  const startup = [
    refreshStatus(),
    loadMods(),
    loadModPacks(),
    loadPatchNotes(),
    subscribeSetupProgress(),
    loadLastCharacter(),
    subscribeProgress(),
    checkLauncherUpdate(),
    resolvePlatform().then(() => Promise.all([loadPreflight(), loadSetupState({ open: true })])),
  ];
  // The page is ready once every start-up request has answered (or failed) and shown its result:
  // the shell tells the window system, and scripts that take a screenshot wait for that.
  // What opened with an animation (the setup dialog's fade) has ended by then too, so that a
  // screenshot never catches a half-drawn page; an animation that runs for ever (the busy bar, the
  // pill's pulse) is not waited for.
  Promise.allSettled(startup)
    .then(() => animationsEnded())
    .then(() => {
      document.documentElement.dataset.ready = 'true';
      // A launcher that died last time says so once the page stands.
      showPreviousCrash();
    });

  statusTimer = setInterval(refreshStatus, STATUS_INTERVAL_MS);
  window.addEventListener('pagehide', () => {
    clearInterval(statusTimer);
    cancelToastTimer();
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
