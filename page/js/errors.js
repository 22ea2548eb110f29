// Errors that stay: the last failure of each area (setup, mods, launch, verify, launcher update)
// is shown in that area's error boxes, in the words the back end sent, with the actions that lead
// on (Retry, Play anyway). A box stays until the next attempt of its area clears it.
//
// The boxes are elements with data-error-area="AREA" in the markup; an area may have several (the
// setup area has one in the dialog and one on the main page).

function boxes(area) {
  return [...document.querySelectorAll('.area-error')].filter((box) => box.dataset.errorArea === area);
}

// The shown error of each area: { message, actions }, so that a box built later (or shown again)
// can be filled the same way.
const shown = new Map();

function fill(box, error) {
  const text = document.createElement('span');
  text.className = 'area-error-text';
  text.textContent = error.message;
  const buttons = error.actions.map((action) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = action.primary ? 'ghost area-error-action primary-action' : 'ghost area-error-action';
    button.textContent = action.label;
    button.addEventListener('click', () => action.run());
    return button;
  });
  box.replaceChildren(text, ...buttons);
  box.hidden = false;
}

// actions: a list of { label, run } (run is called on click; it starts the next attempt).
export function showAreaError(area, message, actions = []) {
  const error = { message: String(message), actions };
  shown.set(area, error);
  for (const box of boxes(area)) fill(box, error);
}

export function clearAreaError(area) {
  shown.delete(area);
  for (const box of boxes(area)) {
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
