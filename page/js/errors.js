// Errors that stay: the last failure of each area (setup, mods, launch, verify, repair, launcher
// update, server status) is shown in that area's error box, in the words the back end sent, with
// the actions that lead on (Retry, Play anyway). A box stays until the next attempt of its area
// clears it.
//
// The boxes are elements with data-error-area="AREA ..." in the markup. Areas that share a place on
// screen share its one box (the status panel holds status, Verify and Repair), so that a place never
// stacks boxes: a new error there replaces the old one. An area may also have a box in more than one
// place (setup has one in the dialog and one on the main page).
//
// A back-end text may carry a technical part after a blank line and "Details: "; the box shows the
// player's sentences and keeps the rest behind a "Details" disclosure.

const DETAILS_MARK = '\n\nDetails: ';

// Splits a text into the player's part and the technical part (null when there is none).
export function splitDetails(text) {
  const value = String(text ?? '');
  const at = value.indexOf(DETAILS_MARK);
  if (at < 0) return { summary: value, details: null };
  return { summary: value.slice(0, at), details: value.slice(at + DETAILS_MARK.length) };
}

// The player's part of a text, for places too small for details (a toast, a status line).
export function summaryOf(text) {
  return splitDetails(text).summary;
}

// A text on one line with its details after " · Details: ", for the diagnostics.
export function oneLine(text) {
  const { summary, details } = splitDetails(text);
  return details === null ? summary : `${summary} · Details: ${details}`;
}

// A "Details" disclosure holding a technical text.
export function detailsElement(details) {
  const disclosure = document.createElement('details');
  disclosure.className = 'error-details';
  const summary = document.createElement('summary');
  summary.textContent = 'Details';
  const body = document.createElement('div');
  body.className = 'error-details-text';
  body.textContent = details;
  disclosure.append(summary, body);
  return disclosure;
}

function areasOf(box) {
  return (box.dataset.errorArea || '').split(/\s+/).filter(Boolean);
}

function boxes(area) {
  return [...document.querySelectorAll('.area-error')].filter((box) => areasOf(box).includes(area));
}

// The shown error of each area: { message, actions }, so that a box built later (or shown again)
// can be filled the same way.
const shown = new Map();

// Called after a Retry (or another action of a box) has run and its area has no error any more.
let recoveredHandler = null;

export function onRecovered(handler) {
  recoveredHandler = handler;
}

function fill(box, area, error) {
  const { summary, details } = splitDetails(error.message);
  const text = document.createElement('span');
  text.className = 'area-error-text';
  text.textContent = summary;
  const parts = [text];
  if (details !== null) parts.push(detailsElement(details));
  const buttons = error.actions.map((action) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = action.primary ? 'ghost area-error-action primary-action' : 'ghost area-error-action';
    button.textContent = action.label;
    button.addEventListener('click', async () => {
      try {
        await action.run();
      } finally {
        if (!shown.has(area) && recoveredHandler) recoveredHandler(area);
      }
    });
    return button;
  });
  box.replaceChildren(...parts, ...buttons);
  if (error.note) box.dataset.tone = 'note';
  else delete box.dataset.tone;
  box.dataset.shownArea = area;
  box.hidden = false;
}

// actions: a list of { label, run, primary } (run is called on click; it starts the next attempt).
// A note (the player's own Cancel) takes the same place, drawn as a neutral note, not a failure.
export function showAreaError(area, message, actions = [], { note = false } = {}) {
  const error = { message: String(message), actions, note };
  for (const box of boxes(area)) {
    // The other areas of this place lose their old error: one box, the newest error.
    for (const other of areasOf(box)) if (other !== area) shown.delete(other);
  }
  shown.delete(area);
  shown.set(area, error);
  for (const box of boxes(area)) fill(box, area, error);
}

export function clearAreaError(area) {
  shown.delete(area);
  for (const box of boxes(area)) {
    if (box.dataset.shownArea !== area) continue;
    delete box.dataset.shownArea;
    delete box.dataset.tone;
    box.hidden = true;
    box.replaceChildren();
  }
}

export function areaError(area) {
  return shown.get(area)?.message ?? null;
}

// Every error shown now, as [area, message] pairs in the order they were shown.
export function shownAreaErrors() {
  return [...shown].map(([area, error]) => [area, error.message]);
}
