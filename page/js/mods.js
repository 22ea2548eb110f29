// The Mods & Tweaks panel: three toggle packs, the performance preset, add-on packs and pack
// downloads with their progress on the pack's button.
import { errorText, invoke, listen } from './shell.js';
import { fmtBytes, formatBytes } from './format.js';
import { areaError, clearAreaError, showAreaError } from './errors.js';
import { cancelButton, cancelWork, isCancelled } from './cancel.js';
import { createRateMeter, rateText } from './speed.js';
import { createCountdown } from './progress.js';
import { refreshStatusIfStale } from './status.js';
import { isKnownPreset, presetValue, setPresetValue } from './preset.js';
import { els, escapeHtml, installChanged, isClientInstalled, onClientInstalledChange, setPhrases, showToast } from './ui.js';

export const MOD_KEYS = ['old_models', 'classic_spells', 'takp_icons'];

const MOD_STATE_UNREAD = 'Could not read the mod switches';

// Downloads in flight: pack key → the text its button shows now. A rebuilt add-on row of such a pack
// keeps its button disabled with that text, so that no second download of the pack can start.
const running = new Map();
// The speed meter and the last speed text of each running download.
const meters = new Map();
const rates = new Map();
// The pack labels of the last pack list, by key, for the texts that name a pack.
const labels = new Map();
// The stage of each running download ("connecting", "downloading", ...), and the downloads whose
// stop was asked for: Cancel shows until the pack is unpacked, which is not stopped.
const stages = new Map();
const cancelling = new Set();

function canCancelPack(key) {
  return running.has(key) && !['extracting', 'done'].includes(stages.get(key));
}

// Shows Cancel beside a running download's button (and takes it away when it cannot be used).
function placePackCancel(key) {
  const row = packRow(key);
  if (!row) return;
  const existing = row.querySelector('.pack-cancel');
  if (!canCancelPack(key)) {
    existing?.remove();
    return;
  }
  if (existing) return;
  const button = cancelButton('pack-cancel', () => {
    cancelling.add(key);
    cancelWork('packs', key);
  });
  button.dataset.pack = key;
  button.setAttribute('aria-label', `Cancel the download of ${labels.get(key) || key}`);
  if (cancelling.has(key)) {
    button.disabled = true;
    button.textContent = 'Cancelling…';
  }
  row.querySelector('.mod-action')?.after(button);
}

// The clock of the speed meters; tests may replace it.
let clock = () => performance.now();
export function setPackClock(now) {
  clock = now;
  meters.clear();
}

function packRow(key) {
  return [...document.querySelectorAll('.toggle-list > li, .addon-row')].find((row) => row.dataset.pack === key) ?? null;
}

// The speed and time left of a running download, under the pack's title; nothing when unknown.
function showRate(key) {
  const row = packRow(key);
  const meta = row?.querySelector('.meta, .addon-meta');
  if (!meta) return;
  let line = meta.querySelector('.pack-rate');
  const text = rates.get(key) ?? '';
  if (!text) {
    line?.remove();
    return;
  }
  if (!line) {
    line = document.createElement('span');
    line.className = 'pack-rate';
    meta.append(line);
  }
  setPhrases(line, text);
}

function packButton(key) {
  return [...document.querySelectorAll('.mod-action')].find((button) => button.dataset.pack === key) ?? null;
}

function toggleRow(key) {
  return [...document.querySelectorAll('.toggle-list > li')].find((row) => row.dataset.pack === key) ?? null;
}

function knownPreset(preset) {
  return isKnownPreset(preset) ? preset : 'medium';
}

export async function loadMods() {
  try {
    const state = await invoke('get_mod_state');
    for (const key of MOD_KEYS) {
      const checkbox = els.modChecks[key];
      // A pack that the pack list found missing stays unchecked whatever the saved state says.
      checkbox.checked = state[key] === true && !checkbox.disabled;
    }
    setPresetValue(knownPreset(state.perf_preset || 'medium'));
    if (areaError('mods')?.startsWith(MOD_STATE_UNREAD)) clearAreaError('mods');
  } catch (error) {
    console.error('load mods failed', error);
    showAreaError('mods', `${MOD_STATE_UNREAD}: ${errorText(error)}`, [{ label: 'Retry', run: () => loadMods() }]);
  }
}

export async function saveMods() {
  clearAreaError('mods');
  const state = {
    old_models: els.modChecks.old_models.checked,
    classic_spells: els.modChecks.classic_spells.checked,
    takp_icons: els.modChecks.takp_icons.checked,
    perf_preset: presetValue(),
  };
  try {
    const saved = await invoke('set_mod_state', { state });
    const notLinked = Array.isArray(saved?.not_linked) ? saved.not_linked : [];
    if (notLinked.length === 0) {
      showToast('Mods saved');
    } else {
      // A pack that is only partly on must not read as saved: the player learns which files of
      // the game folder kept the pack's own out, and what to do about them.
      const names = notLinked.join(', ');
      showAreaError(
        'mods',
        `Saved, but not every mod file is in place: the game folder already has its own ${names}. ` +
          'Move or rename those files in the game folder, then save again.',
        [{ label: 'Save again', run: () => saveMods() }],
      );
    }
  } catch (error) {
    console.error('save mods failed', error);
    showAreaError('mods', `Save failed: ${errorText(error)}`, [{ label: 'Retry', run: () => saveMods() }]);
    return;
  }
  // A switch changes links in the game folder, which the checks and the pack list look at. The
  // switches themselves are not read again: a later change may already be on its way.
  installChanged({ keepStatusLine: true, modState: false });
}

// Remove beside an installed pack: its folder and links go, and its switch is saved off.
function removeButtonMarkup(pack) {
  const label = escapeHtml(pack.label);
  return `<button type="button" class="ghost pack-remove" data-pack="${escapeHtml(pack.key)}" aria-label="Remove ${label}">Remove</button>`;
}

function showToggleRow(row, pack) {
  const checkbox = row.querySelector('input[type="checkbox"]');
  const button = row.querySelector('.mod-action');
  row.querySelector('.pack-remove')?.remove();
  if (pack.installed) {
    checkbox.disabled = false;
    // An installed pack shows its button only while the server offers an update of it.
    button.hidden = !pack.update_offered && !running.has(pack.key);
    if (!button.hidden) {
      button.title = 'Fetch the changes of the newer version of this pack';
      button.disabled = running.has(pack.key);
      button.textContent = running.get(pack.key) ?? updateLabel(pack);
      button.classList.remove('coming-soon');
    }
    button.insertAdjacentHTML('afterend', removeButtonMarkup(pack));
    return;
  }
  checkbox.disabled = true;
  checkbox.checked = false;
  button.hidden = false;
  button.title = pack.downloadable ? 'Fetch this pack to your _mods folder' : unavailableTitle();
  if (running.has(pack.key)) {
    button.disabled = true;
    button.textContent = running.get(pack.key);
  } else {
    button.disabled = !pack.downloadable;
    button.textContent = pack.downloadable ? downloadLabel(pack) : unavailableText();
  }
  // A pack that cannot be fetched yet is told as a note, not drawn as an action.
  button.classList.toggle('coming-soon', !pack.downloadable && !running.has(pack.key));
}

function addonRow(pack) {
  const key = escapeHtml(pack.key);
  const line = pack.installed ? `${escapeHtml(fmtBytes(pack.bytes))} on disk` : 'Optional add-on';
  const update = pack.installed && pack.update_offered;
  const rate = (!pack.installed || update) && rates.get(pack.key) ? `<span class="pack-rate">${escapeHtml(rates.get(pack.key))}</span>` : '';
  let text = update
    ? escapeHtml(updateLabel(pack))
    : pack.installed
      ? 'Installed'
      : pack.downloadable
        ? escapeHtml(downloadLabel(pack))
        : unavailableText();
  let disabled = (pack.installed && !update) || (!pack.installed && !pack.downloadable);
  const note = !pack.installed && !pack.downloadable && !running.has(pack.key);
  if ((!pack.installed || update) && running.has(pack.key)) {
    text = escapeHtml(running.get(pack.key));
    disabled = true;
  }
  return (
    `<li class="addon-row" data-pack="${key}"><div class="addon-meta"><strong>${escapeHtml(pack.label)}</strong>` +
    `<em>${line}</em>${rate}</div><button type="button" class="ghost mod-action${note ? ' coming-soon' : ''}" data-pack="${key}"` +
    `${disabled ? ' disabled' : ''}>${text}</button>${pack.installed ? removeButtonMarkup(pack) : ''}</li>`
  );
}

// A download that stopped before its end (in this session or an earlier one) offers to resume what
// it kept.
function downloadLabel(pack) {
  const kept = Number(pack.download_kept) || 0;
  const total = Number(pack.download_total) || 0;
  if (kept > 0 && total > 0) return `Resume (${formatBytes(kept)} of ${formatBytes(total)} kept)`;
  return 'Download';
}

// An installed pack that a newer release of the server changes: the update moves only what changed,
// at most this many bytes.
function updateLabel(pack) {
  return `Update (${formatBytes(Number(pack.update_bytes) || 0)})`;
}

// A pack that cannot be fetched says why: before the client is installed, that it needs the
// client (a pack goes into the game folder); after, that it is not out yet.
function unavailableText() {
  return isClientInstalled() === false ? 'Needs the client' : 'Coming soon';
}

function unavailableTitle() {
  return isClientInstalled() === false
    ? 'Packs go into the game folder: install the game client first'
    : 'This pack is not available for download yet';
}

// The last pack list, drawn again when the client's presence changes.
let lastPacks = null;

export async function loadModPacks() {
  let packs;
  try {
    packs = await invoke('get_mod_packs');
  } catch (error) {
    console.error('mod packs failed', error);
    return;
  }
  renderPacks(packs);
}

onClientInstalledChange(() => {
  if (lastPacks) renderPacks(lastPacks);
});

function renderPacks(packs) {
  lastPacks = packs;
  const addons = [];
  for (const pack of packs) {
    labels.set(pack.key, pack.label);
    const row = toggleRow(pack.key);
    if (row) showToggleRow(row, pack);
    else addons.push(pack);
  }
  els.addonList.innerHTML = addons.map(addonRow).join('');
  for (const button of els.addonList.querySelectorAll('.mod-action')) {
    button.addEventListener('click', () => downloadPack(button.dataset.pack, button));
  }
  for (const pack of packs) placePackCancel(pack.key);
  for (const button of document.querySelectorAll('.pack-remove')) {
    button.addEventListener('click', () => removePack(button.dataset.pack, button));
  }
}

// Removes an installed pack; the pack list and the switches are then asked for again.
export async function removePack(key, button) {
  if (running.has(key)) return;
  clearAreaError('mods');
  const label = labels.get(key) || key;
  button.disabled = true;
  button.textContent = 'Removing…';
  try {
    await invoke('remove_mod_pack', { key });
  } catch (error) {
    button.disabled = false;
    button.textContent = 'Remove';
    showAreaError('mods', `Remove failed: ${errorText(error)}`, [{ label: 'Retry', run: () => removePack(key, button) }]);
    return;
  }
  showToast(`Removed ${label}`);
  await installChanged({ keepStatusLine: true });
}

function endDownload(key) {
  waits.get(key)?.stop();
  waits.delete(key);
  running.delete(key);
  meters.delete(key);
  rates.delete(key);
  stages.delete(key);
  cancelling.delete(key);
  showRate(key);
  placePackCancel(key);
}

export async function downloadPack(key, button) {
  if (running.has(key)) return;
  clearAreaError('mods');
  const formerText = button.textContent;
  button.disabled = true;
  button.textContent = 'Starting…';
  running.set(key, 'Starting…');
  placePackCancel(key);
  try {
    await invoke('download_mod_pack', { key });
  } catch (error) {
    endDownload(key);
    const retry = [{ label: 'Retry', run: () => downloadPack(key, packButton(key) ?? button) }];
    if (isCancelled(error)) {
      // Stopped by the player: Retry continues the download from where it stopped.
      showAreaError('mods', `${labels.get(key) || key}: ${errorText(error)}`, retry, { note: true });
    } else {
      showAreaError('mods', `Download failed: ${errorText(error)}`, retry);
    }
    // The add-on rows may have been rebuilt meanwhile: give the text back to the pack's button now.
    const current = packButton(key) ?? button;
    current.disabled = false;
    current.textContent = formerText;
    return;
  }
  endDownload(key);
  refreshStatusIfStale();
  showToast(`Installed ${labels.get(key) || key}`);
  // A new pack can change the checks and lets its switch be used: everything that depends on the
  // install is asked for again.
  await installChanged({ keepStatusLine: true });
}

function progressText(payload, current) {
  switch (payload.stage) {
    case 'connecting':
      return 'Connecting…';
    case 'downloading':
      return payload.total ? `${payload.percent}%` : fmtBytes(payload.received);
    case 'extracting':
      return 'Extracting…';
    case 'done':
      return 'Installed';
    default:
      return current;
  }
}

// The countdown of each download that waits to try again; its text shows under the pack's title,
// where the speed shows while bytes arrive.
const waits = new Map();

function showPackWait(payload) {
  const key = payload.key;
  let wait = waits.get(key);
  if (!wait) {
    wait = createCountdown((text) => {
      rates.set(key, text);
      showRate(key);
    });
    waits.set(key, wait);
  }
  const button = packButton(key);
  if (button) button.textContent = 'Waiting…';
  running.set(key, 'Waiting…');
  stages.set(key, 'waiting');
  placePackCancel(key);
  // The wait is no download time: the speed starts again after it.
  meters.delete(key);
  wait.start(payload);
}

function showPackProgress({ payload }) {
  if (!payload) return;
  if (payload.stage === 'waiting') {
    if (running.has(payload.key)) showPackWait(payload);
    return;
  }
  waits.get(payload.key)?.stop();
  const button = packButton(payload.key);
  if (!button) return;
  const text = progressText(payload, button.textContent);
  button.textContent = text;
  if (!running.has(payload.key)) return;
  running.set(payload.key, text);
  stages.set(payload.key, payload.stage);
  placePackCancel(payload.key);
  if (payload.stage === 'downloading') {
    let meter = meters.get(payload.key);
    if (!meter) {
      meter = createRateMeter({ now: () => clock() });
      meters.set(payload.key, meter);
    }
    // Under the pack's title: how much of its total has come, then the speed and time left.
    const sizes = payload.total ? `${fmtBytes(payload.received)} of ${fmtBytes(payload.total)}` : '';
    const speed = rateText(meter.update(payload.received, payload.total));
    rates.set(payload.key, [sizes, speed].filter(Boolean).join(' · '));
  } else {
    meters.delete(payload.key);
    rates.delete(payload.key);
  }
  showRate(payload.key);
}

export async function subscribeProgress() {
  try {
    await listen('mod-pack-progress', showPackProgress);
  } catch (error) {
    console.error('mod pack progress listen failed', error);
  }
}
