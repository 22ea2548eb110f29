// How far a setup step has come, as the player sees it: its bar and the line under it
// ("Downloading · 56% · 2.7 MB of 6.0 MB · 1.2 MB/s · 4 min left", "Resuming · 45% · …"), drawn
// from the "setup-progress" events. Which steps run, and what their progress is kept for, is the
// wizard's; this file only words and draws it.
import { createRateMeter, rateText } from './speed.js';
import { formatBytes } from './format.js';
import { escapeHtml, setPhrases } from './ui.js';

const STAGE_LABELS = {
  downloading: 'Downloading',
  extracting: 'Extracting',
  initializing: 'Initializing',
  done: 'Done',
  error: 'Error',
};

// One speed meter per step, started again at each new stage: each phase is measured on its own.
const meters = new Map();

// The clock of the speed meters; tests may replace it.
let clock = () => performance.now();
export function setProgressClock(now) {
  clock = now;
  meters.clear();
}

// Forgets a step's speed: a wait before the next try, or the end of its run, is no download time.
export function forgetSpeed(key) {
  meters.delete(key);
}

function clampPercent(percent) {
  return Math.max(0, Math.min(100, Number(percent) || 0));
}

// A step's progress area: hidden until it has progress (`progress`: { percent, busy }), with Cancel
// (`cancel`, markup) after the line.
export function progressMarkup(key, label, progress, line, cancel = '') {
  const percent = progress ? clampPercent(progress.percent) : 0;
  const busy = progress?.busy === true;
  // A bar that cannot count has no value: assistive technology then announces it as busy.
  const value = busy ? '' : ` aria-valuenow="${percent}"`;
  return (
    `<div class="step-progress" data-progress="${key}"${progress ? '' : ' hidden'}>` +
    `<div class="step-bar${busy ? ' busy' : ''}" role="progressbar" aria-label="${escapeHtml(label)}" aria-valuemin="0" aria-valuemax="100"${value}>` +
    `<div class="step-bar-fill" style="width: ${percent}%"></div></div>` +
    `<span class="step-progress-label">${escapeHtml(line)}</span>` +
    `${cancel}</div>`
  );
}

export function setProgress(area, percent, label, busy = false) {
  const value = clampPercent(percent);
  const bar = area.querySelector('.step-bar');
  area.querySelector('.step-bar-fill').style.width = `${value}%`;
  bar.classList.toggle('busy', busy);
  if (busy) bar.removeAttribute('aria-valuenow');
  else bar.setAttribute('aria-valuenow', String(value));
  setPhrases(area.querySelector('.step-progress-label'), label);
}

// The first words of a run that continues what an earlier one kept, before its first event:
// "Resuming · 45% · 2.7 MB of 6.0 MB", with the bar at the same place; null when nothing was kept.
export function resumedProgress({ kept, total }) {
  if (!(kept > 0 && total >= kept)) return null;
  const percent = Math.floor((kept * 100) / total);
  return { percent, text: `Resuming · ${percent}% · ${formatBytes(kept)} of ${formatBytes(total)}` };
}

// The line of a progress event and whether its bar is busy. `resuming`: the run continues what an
// earlier one kept, and says so until its speed is known.
export function describeProgress(payload, { resuming = false } = {}) {
  const stage = STAGE_LABELS[payload.stage] ?? String(payload.stage ?? '');
  const received = Number(payload.received) || 0;
  const total = Number(payload.total) || 0;
  // A download tells its sizes in the page's own words ("2.7 MB of 6.0 MB"); the back end's
  // detail stands while there is no size to tell ("Connecting…").
  const sizes = payload.stage === 'downloading' && total > 0 ? `${formatBytes(received)} of ${formatBytes(total)}` : '';
  const detail = sizes ? ` · ${sizes}` : payload.detail ? ` · ${payload.detail}` : '';
  // A stage that cannot count (Wine's first boot) moves its bar to show it is at work, and tells
  // its elapsed time rather than a percentage that stays at 0.
  const busy = payload.stage === 'initializing' && !payload.total;
  let text = busy ? `${stage}${detail}` : `${stage} · ${payload.percent}%${detail}`;
  if (payload.stage === 'downloading') {
    let meter = meters.get(payload.step);
    if (!meter || meter.stage !== payload.stage) {
      meter = { stage: payload.stage, rate: createRateMeter({ now: () => clock() }) };
      meters.set(payload.step, meter);
    }
    const speed = rateText(meter.rate.update(payload.received, payload.total));
    if (speed) text += ` · ${speed}`;
    else if (resuming) text = text.replace(/^Downloading/, 'Resuming');
  } else {
    meters.delete(payload.step);
  }
  return { text, busy };
}
