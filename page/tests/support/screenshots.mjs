// Takes the README's screenshots of the page at the window's size, 1360 by 860, with the test's
// stand-in shell: first start with the setup wizard, ready with status and patch notes, a pack
// download in progress, and a setup left running behind the main page. Run by scripts/screenshots; writes docs/*.png.
import path from 'node:path';
import { FRESH_STATE, NOW_UNIX, PAGE_DIR, emit, startHarness } from './harness.mjs';

const DOCS = path.resolve(PAGE_DIR, '../docs');

const harness = await startHarness();
try {
  async function shoot(name, options, prepare = async () => {}) {
    const page = await harness.open(options);
    await prepare(page);
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(DOCS, name) });
    await page.close();
  }

  await shoot(
    'page-first-start.png',
    {
      answers: {
        get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true } },
        get_preflight: {
          value: {
            ready: false,
            checks: [
              { key: 'whisky', label: 'Whisky', ok: true, detail: 'Whisky.app found' },
              { key: 'wine', label: 'Wine', ok: true, detail: 'wine64 found' },
              { key: 'prefix', label: 'Prefix', ok: false, detail: 'Wine prefix not initialised' },
              { key: 'client', label: 'Client', ok: false, detail: 'eqgame.exe not found' },
              { key: 'eqhost', label: 'Login server', ok: false, detail: 'eqhost.txt missing' },
            ],
          },
        },
        get_last_character: { value: null },
      },
    },
    async (page) => {
      await page.click('#setup-steps .step-action[data-step="wine_prefix"]');
      // A few seconds into Wine's first boot: the busy bar with its elapsed time.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await page.clock.runFor(5000);
      await emit(page, 'setup-progress', {
        step: 'wine_prefix',
        stage: 'initializing',
        received: 0,
        total: 0,
        percent: 0,
        detail: 'wineboot --init',
      });
    },
  );

  await shoot('page-ready.png', {
    answers: {
      get_last_character: { value: { name: 'Thalia', server: 'Skarnwold', last_played_unix: NOW_UNIX - 3 * 3600 } },
    },
  });

  await shoot('page-downloading.png', {}, async (page) => {
    await page.evaluate(async () => {
      window.__now = 0;
      (await import('/js/mods.js')).setPackClock(() => window.__now);
    });
    await page.click('#addon-list .mod-action[data-pack="velmoor_ui"]');
    await emit(page, 'mod-pack-progress', { key: 'velmoor_ui', stage: 'downloading', received: 9 * 1024 * 1024, total: 28.5 * 1024 * 1024, percent: 31 });
    await page.evaluate(() => {
      window.__now = 1500;
    });
    await emit(page, 'mod-pack-progress', {
      key: 'velmoor_ui',
      stage: 'downloading',
      received: 12 * 1024 * 1024,
      total: 28.5 * 1024 * 1024,
      percent: 42,
    });
  });

  await shoot(
    'page-continue-setup.png',
    {
      answers: {
        get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true, prefix_ready: true } },
        get_preflight: {
          value: {
            ready: false,
            checks: [
              { key: 'whisky', label: 'Whisky', ok: true, detail: 'Whisky.app found' },
              { key: 'prefix', label: 'Prefix', ok: true, detail: 'Wine prefix ready' },
              { key: 'client', label: 'Client', ok: false, detail: 'eqgame.exe not found' },
              { key: 'eqhost', label: 'Login server', ok: false, detail: 'eqhost.txt missing' },
            ],
          },
        },
      },
    },
    async (page) => {
      await page.evaluate(async () => {
        window.__now = 0;
        (await import('/js/step-progress.js')).setProgressClock(() => window.__now);
      });
      await page.click('#setup-steps .step-action[data-step="client"]');
      const GB = 1024 * 1024 * 1024;
      const event = (received) => ({
        step: 'client',
        stage: 'downloading',
        received,
        total: 0.34 * GB,
        percent: Math.floor((received * 100) / (0.34 * GB)),
        detail: `${(received / GB).toFixed(2)} GB / 0.34 GB`,
      });
      await emit(page, 'setup-progress', event(0.03 * GB));
      await page.evaluate(() => {
        window.__now = 4000;
      });
      await emit(page, 'setup-progress', event(0.05 * GB));
      await page.keyboard.press('Escape');
    },
  );
} finally {
  await harness.close();
}
