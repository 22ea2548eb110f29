// The setup steps' actions that leave the launcher's own work to the player or the system: opening
// a download page, choosing a Wine program, pointing at a game folder already on disk. A failure
// stays in the setup area with Retry; a change the back end took reloads what depends on the
// install.
import { chooseFile, copyToClipboard, errorText, invoke } from './shell.js';
import { clearAreaError, showAreaError } from './errors.js';
import { installChanged, showToast } from './ui.js';

// Shows `text` in the setup area, with Retry running `retry`.
function failed(text, retry) {
  showAreaError('setup', text, [{ label: 'Retry', run: retry }]);
}

// Opens a download page through the back end's `command`, then tells the player what comes next.
async function openDownloadPage(command, next, retry) {
  clearAreaError('setup');
  try {
    await invoke(command);
    showToast(next);
  } catch (error) {
    failed(`Could not open browser: ${errorText(error)}`, retry);
  }
}

// macOS: Whisky's download page.
export function openWhiskyDownload() {
  return openDownloadPage(
    'open_whisky_download',
    'Whisky download opened. Drag Whisky.app to /Applications, then hit Re-check.',
    openWhiskyDownload,
  );
}

// Linux, where the distribution has no Wine package the launcher knows: Wine's download page.
export function openWineDownload() {
  return openDownloadPage(
    'open_wine_download',
    'Wine download page opened. Install Wine, then hit Check again.',
    openWineDownload,
  );
}

// Linux: the player picks a Wine program with the system's file picker; the back end checks it is
// a program and keeps it.
export async function chooseWine() {
  clearAreaError('setup');
  let path;
  try {
    path = await chooseFile({ title: 'Choose your Wine program' });
  } catch (error) {
    showAreaError('setup', `Couldn't open the file picker: ${errorText(error)}`, [{ label: 'Retry', run: () => chooseWine() }]);
    return;
  }
  if (!path) return;
  try {
    await invoke('set_wine_program', { path });
  } catch (error) {
    failed(`Couldn't use that Wine: ${errorText(error)}`, chooseWine);
    return;
  }
  showToast('Wine chosen. Re-checking…');
  await installChanged();
}

// Linux: the distribution's command that installs Wine, for the player's terminal.
export async function copyWinePackage(command) {
  const copied = await copyToClipboard(command);
  showToast(copied ? 'Command copied. Paste it into a terminal, then hit Check again.' : 'Select the command and copy it');
}

// Windows and Linux: use a game folder that the player already has.
export async function useExistingEqDir() {
  const input = document.getElementById('eqdir-input');
  const path = (input?.value ?? '').trim();
  if (path === '') {
    showToast('Enter the folder that contains eqgame.exe.');
    return;
  }
  clearAreaError('setup');
  try {
    await invoke('set_eq_dir', { path });
  } catch (error) {
    failed(`Couldn't use that folder: ${errorText(error)}`, useExistingEqDir);
    return;
  }
  showToast('Game folder set. Re-checking…');
  await installChanged();
}
