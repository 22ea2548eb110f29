// Help when something went wrong outside the page's panels: the notice that the launcher closed
// unexpectedly last time, and the logs folder that could not be opened (with its path to copy).
// Both show in one small dialog with Copy diagnostics; Escape closes it and focus returns.
import { copyDiagnostics } from './diagnostics.js';
import { closeDialog, openDialog } from './dialogs.js';
import { copyToClipboard, errorText, invoke } from './shell.js';
import { showToast } from './ui.js';

const byId = (id) => document.getElementById(id);

function showHelp({ title, text, path = null }) {
  byId('help-h').textContent = title;
  byId('help-text').textContent = text;
  byId('help-path').textContent = path ?? '';
  byId('help-path-row').hidden = !path;
  openDialog(byId('help-modal'), { focus: byId('help-close') });
}

export function closeHelp() {
  closeDialog(byId('help-modal'));
}

// The player's part of an error text: what comes before its technical details.
function playerPart(text) {
  const at = text.indexOf('\n\nDetails: ');
  return at < 0 ? text : text.slice(0, at);
}

// Asked once at start: a launcher that died leaves a note in its log, and the next start says so.
export async function showPreviousCrash() {
  let session;
  try {
    session = await invoke('get_previous_session');
  } catch {
    return;
  }
  if (!session?.crashed) return;
  showHelp({
    title: 'The launcher closed unexpectedly last time',
    text:
      'Nothing you did caused it. If it happens again, press Copy diagnostics and send the text to ' +
      'the helpers.',
  });
}

export async function openLogsFolder() {
  try {
    await invoke('open_logs_folder');
  } catch (error) {
    let folder = null;
    try {
      // The folder that holds the logs: the state folder on Linux, apart from the data folder.
      folder = (await invoke('get_diagnostics'))?.logs_folder ?? null;
    } catch {
      // The text of the error still says where the logs are.
    }
    showHelp({ title: 'Logs folder', text: playerPart(errorText(error)), path: folder });
  }
}

export function attachHelp() {
  byId('help-close')?.addEventListener('click', () => closeHelp());
  byId('help-copy-diagnostics')?.addEventListener('click', () => {
    closeHelp();
    copyDiagnostics();
  });
  byId('help-copy-path')?.addEventListener('click', async () => {
    const copied = await copyToClipboard(byId('help-path').textContent);
    showToast(copied ? 'Path copied' : 'Select the path and copy it');
  });
}
