// The quit question in the page's own dialog. When the player closes the window while long work
// runs, the shell asks the page first (skarnwoldShell.onQuitQuestion) and shows its own dialog only
// when the page does not take the question. "Keep running" has the focus, so that Enter and Escape
// both keep the work; quitting takes a deliberate choice. Closing gives focus back to where it was.

const modal = () => document.getElementById('quit-modal');

let answer = null;
let focusBefore = null;

function close(quit) {
  const dialog = modal();
  if (dialog.hidden) return;
  const focusWasInside = dialog.contains(document.activeElement);
  dialog.hidden = true;
  for (const region of backgroundRegions()) region.inert = false;
  if (focusWasInside && focusBefore?.isConnected) focusBefore.focus();
  focusBefore = null;
  const settle = answer;
  answer = null;
  settle?.(quit);
}

function backgroundRegions() {
  const frame = document.querySelector('.frame');
  return frame ? [...frame.children].filter((child) => child !== modal() && child.id !== 'toast') : [];
}

// Shows the question and resolves with true for Quit and false for Keep running. A question asked
// again while one shows replaces it: the earlier one counts as kept.
export function askQuit({ title, text }) {
  const dialog = modal();
  if (!dialog.hidden) close(false);
  document.getElementById('quit-h').textContent = title;
  document.getElementById('quit-text').textContent = text;
  focusBefore = document.activeElement;
  dialog.hidden = false;
  for (const region of backgroundRegions()) region.inert = true;
  document.getElementById('quit-keep').focus();
  return new Promise((resolve) => {
    answer = resolve;
  });
}

export function isQuitOpen() {
  return !modal().hidden;
}

// Escape keeps the work running.
export function cancelQuit() {
  close(false);
}

export function attachQuitQuestion() {
  document.getElementById('quit-keep')?.addEventListener('click', () => close(false));
  document.getElementById('quit-confirm')?.addEventListener('click', () => close(true));
  const shell = window.skarnwoldShell;
  if (typeof shell?.onQuitQuestion === 'function') shell.onQuitQuestion(askQuit);
}
