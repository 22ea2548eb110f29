// The launcher update banner: one check at start-up through the shell's self-updater, and on the
// player's consent download, install and restart.
import { errorText, relaunchProcess, updater } from './shell.js';
import { clearAreaError, showAreaError } from './errors.js';
import { els, showToast } from './ui.js';

const INSTALL_TEXT = 'Install & restart';

const versionText = (value) => (value === undefined || value === null || value === '' ? '?' : String(value));

export async function checkLauncherUpdate() {
  const selfUpdater = updater();
  if (!selfUpdater) return;
  let update;
  try {
    update = await selfUpdater.check();
  } catch (error) {
    console.error('launcher update check failed', error);
    return;
  }
  if (!update || update.available !== true) return;

  if (update.managed === true) {
    // Installed by the system's package manager: it installs the new version, not the launcher.
    els.updateBannerMeta.textContent =
      `v${versionText(update.version)} is out (you have v${versionText(update.currentVersion)}). ` +
      "Your system's package manager installs it.";
    els.updateInstall.hidden = true;
    els.updateBanner.hidden = false;
    return;
  }
  els.updateBannerMeta.textContent =
    `v${versionText(update.version)} ready (you have v${versionText(update.currentVersion)})`;
  els.updateBanner.hidden = false;

  const install = async () => {
    const button = els.updateInstall;
    if (button.disabled) return;
    clearAreaError('update');
    button.disabled = true;
    button.textContent = 'Downloading…';
    try {
      await update.downloadAndInstall();
      const relaunch = relaunchProcess();
      if (relaunch) await relaunch();
    } catch (error) {
      console.error('launcher update failed', error);
      button.disabled = false;
      button.textContent = INSTALL_TEXT;
      // The error's own words, with the way on: try again, or carry on with this version.
      showToast(`Launcher update failed: ${errorText(error)}`);
      showAreaError('update', `Launcher update failed: ${errorText(error)}`, [{ label: 'Retry', run: () => install() }]);
    }
  };
  els.updateInstall.onclick = install;
}

export function dismissUpdateBanner() {
  els.updateBanner.hidden = true;
}
