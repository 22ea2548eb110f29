// The launcher update banner: one check at start-up through the shell's self-updater, and on the
// player's consent download, install and restart.
import { errorText, relaunchProcess, trackLongWork, updater } from './shell.js';
import { clearAreaError, showAreaError } from './errors.js';
import { els } from './ui.js';
import { formatElapsed } from './progress.js';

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
  const offer = `v${versionText(update.version)} ready (you have v${versionText(update.currentVersion)})`;
  els.updateBannerMeta.textContent = offer;
  els.updateBanner.hidden = false;

  const install = async () => {
    const button = els.updateInstall;
    if (button.disabled) return;
    clearAreaError('update');
    button.disabled = true;
    button.textContent = 'Downloading…';
    // The shell tells nothing until the download ends, which takes long on a slow or dead
    // connection: the banner says at once what it is doing and for how long it has been at it.
    els.updateBannerMeta.textContent = `Downloading v${versionText(update.version)}…`;
    const stopProgress = showBusy();
    try {
      await trackLongWork(Promise.resolve(update.downloadAndInstall()));
      els.updateBannerMeta.textContent = `v${versionText(update.version)} installed · restarting…`;
      const relaunch = relaunchProcess();
      if (relaunch) await relaunch();
    } catch (error) {
      console.error('launcher update failed', error);
      button.disabled = false;
      button.textContent = INSTALL_TEXT;
      els.updateBannerMeta.textContent = offer;
      // The error's own words, in the banner, with the way on: try again, or carry on with this
      // version (Later).
      showAreaError('update', `Launcher update failed: ${errorText(error)}`, [{ label: 'Retry', run: () => install() }]);
    } finally {
      stopProgress();
    }
  };
  els.updateInstall.onclick = install;
}

// The banner's busy bar and elapsed time while the update downloads; returns the function that
// hides them.
function showBusy() {
  const area = document.getElementById('update-banner-progress');
  const elapsed = document.getElementById('update-banner-elapsed');
  const started = Date.now();
  const tick = () => {
    elapsed.textContent = `${formatElapsed((Date.now() - started) / 1000)} elapsed`;
  };
  tick();
  area.hidden = false;
  const timer = setInterval(tick, 1000);
  return () => {
    clearInterval(timer);
    area.hidden = true;
  };
}

export function dismissUpdateBanner() {
  els.updateBanner.hidden = true;
}
