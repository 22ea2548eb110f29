// "Copy diagnostics": what a helper needs to know, as text the player can paste into a message.
// The back end tells the launcher's version, platform, folders, free space, Wine and the log's
// last failures; the page adds the errors it shows right now. The text also shows in a small
// dialog, so that it can be read and copied by hand where the clipboard is not available.
import { copyToClipboard, errorText, invoke } from './shell.js';
import { closeDialog, openDialog } from './dialogs.js';
import { oneLine, shownAreaErrors } from './errors.js';
import { formatBytes } from './format.js';
import { showToast } from './ui.js';

const dialog = () => document.getElementById('diagnostics-modal');
const textArea = () => document.getElementById('diagnostics-text');

function folderLine(label, folder, free) {
  if (!folder) return `${label}: unknown`;
  const space = typeof free === 'number' ? ` (${formatBytes(free)} free)` : '';
  return `${label}: ${folder}${space}`;
}

export function diagnosticsText(report, pageErrors) {
  const wine = report.wine_found
    ? `Wine: ${report.wine_path} (${report.wine_version || 'version unknown'})`
    : `Wine: not found at ${report.wine_path}`;
  const lines = [
    `Skarnwold Launcher ${report.version}`,
    `Platform: ${report.platform || 'unknown'}`,
    folderLine('Data folder', report.data_folder, report.data_folder_free),
    folderLine('Game folder', report.game_folder, report.game_folder_free),
    folderLine('Wine prefix', report.prefix_folder),
    wine,
    'Last errors in the log:',
    ...(report.last_errors?.length ? report.last_errors.map((line) => `  ${line}`) : ['  none']),
    'Errors on screen:',
    ...(pageErrors.length ? pageErrors.map(([area, message]) => `  ${area}: ${oneLine(message)}`) : ['  none']),
  ];
  return lines.join('\n');
}

async function copyText(text) {
  if (await copyToClipboard(text)) return true;
  // Fall through to the selection: neither the shell nor the page's clipboard took the text.
  const area = textArea();
  area.focus();
  area.select();
  try {
    return document.execCommand('copy');
  } catch {
    return false;
  }
}

function showDialog() {
  openDialog(dialog(), { focus: document.getElementById('diagnostics-close') });
}

export function closeDiagnostics() {
  closeDialog(dialog());
}

export async function copyDiagnostics() {
  let report;
  try {
    report = await invoke('get_diagnostics');
  } catch (error) {
    showToast(`Could not gather diagnostics: ${errorText(error)}`);
    return;
  }
  const text = diagnosticsText(report, shownAreaErrors());
  textArea().value = text;
  showDialog();
  const copied = await copyText(text);
  document.getElementById('diagnostics-note').textContent = copied
    ? 'Copied. Paste it into your message to the helpers.'
    : 'Select the text below and copy it into your message to the helpers.';
  showToast(copied ? 'Diagnostics copied' : 'Diagnostics ready to copy');
}

export function attachDiagnostics() {
  document.getElementById('copy-diagnostics')?.addEventListener('click', (event) => {
    event.preventDefault();
    copyDiagnostics();
  });
  document.getElementById('diagnostics-close')?.addEventListener('click', () => closeDiagnostics());
}
