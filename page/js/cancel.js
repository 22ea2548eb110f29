// Cancel for long work: the client download, each pack download and the patch (its check and its
// apply). The back end stops the work where it stands, keeps what has arrived, and the stopped
// command answers with one of the texts below; the page shows that text with Retry, which resumes.
import { errorText, invoke } from './shell.js';

// The back end's answers to a stopped command, exactly as it words them.
export const DOWNLOAD_CANCELLED = 'Download cancelled. What has arrived is kept; Retry continues from there.';
export const PATCH_CANCELLED = 'Patching cancelled. Files already updated are kept; Retry continues from there.';

// Whether a failed command ended because the player stopped it.
export function isCancelled(error) {
  const text = errorText(error);
  return text === DOWNLOAD_CANCELLED || text === PATCH_CANCELLED;
}

// Asks the back end to stop the work of an area: "client", "packs" (with the pack's key) or "patch".
// A failure to ask is only logged: the work then ends on its own, as it would have.
export async function cancelWork(work, key) {
  try {
    await invoke('cancel_work', key === undefined ? { work } : { work, key });
  } catch (error) {
    console.error('cancel failed', error);
  }
}

// A Cancel button for an area, disabled once pressed so that one press sends one stop.
export function cancelButton(className, onCancel) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = `ghost cancel-work ${className}`;
  button.textContent = 'Cancel';
  button.addEventListener('click', () => {
    button.disabled = true;
    button.textContent = 'Cancelling…';
    onCancel();
  });
  return button;
}
