// The quit question in the page's own dialog. When the player closes the window while long work
// runs, the shell asks the page first (skarnwoldShell.onQuitQuestion) and shows its own dialog only
// when the page does not take the question. "Keep running" has the focus, so that Enter and Escape
// both keep the work; quitting takes a deliberate choice. Closing gives focus back to where it was.
// When the work ends while the question shows, it says so: quitting then loses nothing.
import { closeDialog, isDialogOpen, openDialog } from './dialogs.js';
import { onLongWorkEnded } from './shell.js';

const modal = () => document.getElementById('quit-modal');
const byId = (id) => document.getElementById(id);

let answer = null;

function close(quit) {
  if (!isDialogOpen(modal())) return;
  closeDialog(modal());
  const settle = answer;
  answer = null;
  settle?.(quit);
}

function showWorkEnded() {
  if (!isDialogOpen(modal())) return;
  byId('quit-h').textContent = 'The work has ended';
  byId('quit-text').textContent = 'Nothing runs now: quitting loses nothing.';
  byId('quit-keep').textContent = 'Stay';
}

// Shows the question and resolves with true for Quit and false for Keep running. A question asked
// again while one shows replaces it: the earlier one counts as kept.
export function askQuit({ title, text }) {
  if (isDialogOpen(modal())) close(false);
  byId('quit-h').textContent = title;
  byId('quit-text').textContent = text;
  byId('quit-keep').textContent = 'Keep running';
  openDialog(modal(), { focus: byId('quit-keep'), onEscape: () => close(false) });
  return new Promise((resolve) => {
    answer = resolve;
  });
}

export function attachQuitQuestion() {
  byId('quit-keep')?.addEventListener('click', () => close(false));
  byId('quit-confirm')?.addEventListener('click', () => close(true));
  onLongWorkEnded(showWorkEnded);
  const shell = window.skarnwoldShell;
  if (typeof shell?.onQuitQuestion === 'function') shell.onQuitQuestion(askQuit);
}
