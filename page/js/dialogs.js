// The page's dialogs in one stack. The wizard, the quit question, the notice after a crash, the
// logs folder's failure and the diagnostics each open and close here, so that any of them works
// over any other: the top one is live and holds the focus, the rest of the frame (the dialogs below
// included) is inert, and closing a dialog gives the focus back to where it was before it opened.

// Open dialogs, bottom first: { backdrop, focusBefore, onEscape }.
const stack = [];

// Dialogs stack above the page's own layers (the update banner, the preset list) and below the toast.
const BASE_LAYER = 100;

const FOCUSABLE = 'button, a[href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

function frameChildren() {
  const frame = document.querySelector('.frame');
  return frame ? [...frame.children] : [];
}

// Makes everything but the top dialog (and the toast, which only tells) inert, and lays each open
// dialog over the one below it whatever their order in the markup.
function applyLayers() {
  const top = stack.at(-1)?.backdrop ?? null;
  for (const child of frameChildren()) {
    if (child.id === 'toast') continue;
    child.inert = top !== null && child !== top;
  }
  stack.forEach((entry, index) => {
    entry.backdrop.style.zIndex = String(BASE_LAYER + index);
  });
}

function focusables(backdrop) {
  return [...backdrop.querySelectorAll(FOCUSABLE)].filter(
    (element) => !element.disabled && element.getClientRects().length > 0,
  );
}

function reachable(element) {
  return Boolean(element?.isConnected) && element !== document.body && element.closest('[inert], [hidden]') === null;
}

function entryOf(backdrop) {
  return stack.find((entry) => entry.backdrop === backdrop) ?? null;
}

// Shows a dialog on top of the stack. `focus` is the element to focus in it (default: its first
// control); `onEscape` is what Escape does while it is on top (default: close it). A dialog that
// is open already stays where it is in the stack and takes the focus only if it is on top.
export function openDialog(backdrop, { focus = null, onEscape = null } = {}) {
  if (entryOf(backdrop)) {
    if (stack.at(-1).backdrop === backdrop) (focus ?? focusables(backdrop)[0])?.focus();
    return;
  }
  stack.push({ backdrop, focusBefore: document.activeElement, onEscape });
  backdrop.hidden = false;
  applyLayers();
  (focus ?? focusables(backdrop)[0])?.focus();
}

// Hides a dialog wherever it is in the stack. The focus goes back to where it was before the
// dialog opened when the dialog held it (or nothing did); else to the new top dialog's first control.
export function closeDialog(backdrop) {
  const index = stack.findIndex((entry) => entry.backdrop === backdrop);
  if (index < 0) {
    backdrop.hidden = true;
    return;
  }
  const [entry] = stack.splice(index, 1);
  const focusWasInside = backdrop.contains(document.activeElement) || document.activeElement === document.body;
  // A dialog that opened from this one now returns to where this one would have.
  const above = stack[index];
  if (above && (!above.focusBefore || backdrop.contains(above.focusBefore))) above.focusBefore = entry.focusBefore;
  backdrop.hidden = true;
  backdrop.style.zIndex = '';
  applyLayers();
  if (!focusWasInside) return;
  if (reachable(entry.focusBefore)) {
    entry.focusBefore.focus();
    return;
  }
  const top = stack.at(-1)?.backdrop;
  if (top) focusables(top)[0]?.focus();
}

export function isDialogOpen(backdrop) {
  return entryOf(backdrop) !== null;
}

// The backdrop of the dialog on top, or null when none shows.
export function topDialog() {
  return stack.at(-1)?.backdrop ?? null;
}

// Escape answers the top dialog only. Returns whether a dialog took it.
export function escapeTopDialog() {
  const entry = stack.at(-1);
  if (!entry) return false;
  if (entry.onEscape) entry.onEscape();
  else closeDialog(entry.backdrop);
  return true;
}

// Tab and Shift+Tab go round inside the top dialog: the page behind is inert, so without this the
// focus would leave the dialog for the browser's own controls and be lost to the player.
export function keepFocusInTopDialog(event) {
  const top = topDialog();
  if (!top) return;
  const focusable = focusables(top);
  if (focusable.length === 0) return;
  const first = focusable[0];
  const last = focusable[focusable.length - 1];
  const inside = top.contains(document.activeElement);
  if (event.shiftKey && (document.activeElement === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}
