// Page-wide utilities shared by every panel: the element table, the toast, escaping, the status
// line and the platform.
import { topDialog } from './dialogs.js';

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

// The elements a player can act on; a toast must leave every visible one uncovered.
const CONTROLS = 'button, a[href], select, input, textarea, summary, [tabindex]:not([tabindex="-1"])';
// The toast's usual place: this far above the window's bottom edge.
const TOAST_BOTTOM = 80;
const TOAST_MARGIN = 8;

function controlRects() {
  // While a dialog shows, the rest of the page is behind its backdrop: only the dialog counts.
  const scope = topDialog() ?? document;
  return [...scope.querySelectorAll(CONTROLS)]
    .filter((element) => element !== els.toast && !element.closest('[hidden], [inert]'))
    .map((element) => element.getBoundingClientRect())
    .filter((rect) => rect.width > 0 && rect.height > 0);
}

// Puts the toast where it covers no control: its usual place when that is free, else the first free
// band from the top of the window. Its size does not depend on where it stands, so the band is
// chosen before it moves.
function placeToast() {
  const toast = els.toast;
  const width = toast.offsetWidth;
  const height = toast.offsetHeight;
  const left = (window.innerWidth - width) / 2;
  const rects = controlRects();
  const free = (top) =>
    !rects.some(
      (rect) =>
        rect.left < left + width + TOAST_MARGIN &&
        rect.right > left - TOAST_MARGIN &&
        rect.top < top + height + TOAST_MARGIN &&
        rect.bottom > top - TOAST_MARGIN,
    );
  const usual = window.innerHeight - TOAST_BOTTOM - height;
  let top = usual;
  if (!free(usual)) {
    for (let candidate = TOAST_MARGIN; candidate + height <= window.innerHeight; candidate += TOAST_MARGIN) {
      if (free(candidate)) {
        top = candidate;
        break;
      }
    }
  }
  toast.style.top = `${Math.round(top)}px`;
}

// One toast slot: a new message replaces the shown one at once and restarts the 2400 ms. A text
// with a technical part shows only the player's part; the details stay with the area's error box.
export function showToast(message) {
  const text = String(message);
  const at = text.indexOf('\n\nDetails: ');
  els.toast.textContent = at < 0 ? text : text.slice(0, at);
  placeToast();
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
