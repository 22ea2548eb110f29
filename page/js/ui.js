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

// What a toast must leave uncovered: every control, heading, check and box of words.
const UNCOVERED =
  'button, a[href], select, input, textarea, summary, [tabindex]:not([tabindex="-1"]), h1, h2, h3, ' +
  '.pf, .step-check, .toggle, .update-banner, .area-error, .modal';
const TOAST_MARGIN = 8;
const TOAST_GAP = 16;

function obstacleRects() {
  // While a dialog shows, the rest of the page is behind its backdrop: only the dialog counts.
  const scope = topDialog() ?? document;
  return [...scope.querySelectorAll(UNCOVERED)]
    .filter((element) => element !== els.toast && !element.closest('[hidden]'))
    .map((element) => element.getBoundingClientRect())
    .filter((rect) => rect.width > 0 && rect.height > 0);
}

// The masthead's free middle: from the brand's right edge to the status pill's left edge.
function reservedBand() {
  const brand = document.querySelector('.masthead .brand')?.getBoundingClientRect();
  const pill = els.statusPill?.getBoundingClientRect();
  if (!brand || !pill || pill.left - brand.right < 200) return null;
  return { left: brand.right + TOAST_GAP, right: pill.left - TOAST_GAP, middle: brand.top + brand.height / 2 };
}

// Puts the toast in its reserved place at the window's top edge, in the masthead's free middle.
// Over a dialog that reaches up there, it stands at the bottom edge instead, where that is free.
function placeToast() {
  const toast = els.toast;
  const band = reservedBand();
  const places = [];
  if (band) {
    places.push({
      left: (band.left + band.right) / 2,
      maxWidth: `${Math.floor(band.right - band.left)}px`,
      top: (height) => band.middle - height / 2,
    });
  }
  places.push({ left: window.innerWidth / 2, maxWidth: '', top: (height) => window.innerHeight - TOAST_MARGIN - height });
  const obstacles = obstacleRects();
  const put = (place) => {
    toast.style.maxWidth = place.maxWidth;
    toast.style.left = `${Math.round(place.left)}px`;
    const width = toast.offsetWidth;
    const height = toast.offsetHeight;
    const top = Math.max(TOAST_MARGIN, place.top(height));
    toast.style.top = `${Math.round(top)}px`;
    const left = place.left - width / 2;
    return !obstacles.some(
      (rect) => rect.left < left + width && rect.right > left && rect.top < top + height && rect.bottom > top,
    );
  };
  if (places.some((place) => put(place))) return;
  put(places[0]);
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

// Puts a text into an element with each phrase between " · " or " — " in a span of its own, so that
// a line breaks between phrases ("2.7 MB of 6.0 MB", "9 s left") and never inside one. The element's
// text stays exactly `text`.
export function setPhrases(element, text) {
  const parts = String(text).split(/( · | — )/);
  element.replaceChildren(
    ...parts.map((part, index) => {
      if (index % 2 === 1 || part === '') return document.createTextNode(part);
      const phrase = document.createElement('span');
      phrase.className = 'phrase';
      phrase.textContent = part;
      return phrase;
    }),
  );
}

// The launch bar's status line (id launch-meta), as plain text.
export function setStatusLine(text) {
  setPhrases(els.launchMeta, text);
}

// "windows", "macos" or "linux": replaced by the answer of get_platform at start-up. Only the setup
// wizard reads it.
export let PLATFORM = 'macos';

export function setPlatform(platform) {
  PLATFORM = platform;
  document.body.dataset.platform = platform;
}

// Whether the game client is installed, as the last setup state said (null before it is known).
// Panels whose words depend on it (the patch notes, the packs) redraw when it changes.
let clientInstalled = null;
const clientInstalledHandlers = new Set();

export function isClientInstalled() {
  return clientInstalled;
}

export function setClientInstalled(installed) {
  if (installed === clientInstalled) return;
  clientInstalled = installed;
  for (const handler of clientInstalledHandlers) handler(installed);
}

export function onClientInstalledChange(handler) {
  clientInstalledHandlers.add(handler);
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
