// Page-wide utilities shared by every panel: the element table, the toast, escaping, the status
// line and the platform.

// The elements the page script uses, looked up once at start-up by fillElements().
export const els = {};

export function fillElements() {
  const byId = (id) => document.getElementById(id);
  const pill = byId('status-pill');
  Object.assign(els, {
    statusPill: pill,
    statusDot: pill.querySelector('.dot'),
    statusLabel: pill.querySelector('.label'),
    statName: byId('stat-name'),
    statHost: byId('stat-host'),
    statPlayers: byId('stat-players'),
    statUptime: byId('stat-uptime'),
    statChecked: byId('stat-checked'),
    refreshStatus: byId('refresh-status'),
    verifyInstall: byId('verify-install'),
    repairInstall: byId('repair-install'),
    patchWork: byId('patch-work'),
    patchCancel: byId('patch-cancel'),
    modChecks: {
      old_models: byId('mod-old-models'),
      classic_spells: byId('mod-classic-spells'),
      takp_icons: byId('mod-takp-icons'),
    },
    perfPreset: byId('perf-preset'),
    addonList: byId('addon-list'),
    notesScroll: byId('notes-scroll'),
    notesSource: byId('notes-source'),
    enterWorld: byId('enter-world'),
    launchMeta: byId('launch-meta'),
    toast: byId('toast'),
    preflightStrip: byId('preflight-strip'),
    setupModal: byId('setup-modal'),
    setupSteps: byId('setup-steps'),
    setupDismiss: byId('setup-dismiss'),
    setupRecheck: byId('setup-recheck'),
    setupLaunch: byId('setup-launch'),
    updateBanner: byId('update-banner'),
    updateBannerMeta: byId('update-banner-meta'),
    updateInstall: byId('update-install'),
    updateDismiss: byId('update-dismiss'),
    setupResume: byId('setup-resume'),
    setupResumeText: byId('setup-resume-text'),
    setupContinue: byId('setup-continue'),
  });
}

// Text safe to insert as element content or inside a double-quoted attribute value.
export function escapeHtml(value) {
  return String(value ?? '')
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;');
}

const TOAST_MS = 2400;
let toastTimer = null;

// One toast slot: a new message replaces the shown one at once and restarts the 2400 ms.
export function showToast(message) {
  els.toast.textContent = String(message);
  els.toast.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    els.toast.classList.remove('show');
  }, TOAST_MS);
}

export function cancelToastTimer() {
  clearTimeout(toastTimer);
  toastTimer = null;
}

// The launch bar's status line (id launch-meta), as plain text.
export function setStatusLine(text) {
  els.launchMeta.textContent = text;
}

// "windows", "macos" or "linux": replaced by the answer of get_platform at start-up. Only the setup
// wizard reads it.
export let PLATFORM = 'macos';

export function setPlatform(platform) {
  PLATFORM = platform;
  document.body.dataset.platform = platform;
}

// After a step that changes the install (a setup step, a patch, a pack download or switch, a
// Verify) the page asks the back end again for what such a step can change. The start-up code
// registers the function that does it; each caller tells what it may leave alone.
let installRefresher = null;

export function onInstallChange(refresher) {
  installRefresher = refresher;
}

export function installChanged(options = {}) {
  return installRefresher ? installRefresher(options) : Promise.resolve();
}
