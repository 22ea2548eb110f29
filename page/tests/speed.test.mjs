// Speed and time left of every download, from the byte counters of the progress events and a clock
// the test drives; each phase measured on its own.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { FRESH_STATE, emit, eventually, startHarness } from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

const MB = 1024 * 1024;

// Runs a scripted sequence of [milliseconds, received, total] through a rate meter in the page.
function meter(page, events) {
  return page.evaluate(async (sequence) => {
    const { createRateMeter, rateText } = await import('/js/speed.js');
    let now = 0;
    const rate = createRateMeter({ now: () => now });
    return sequence.map(([time, received, total]) => {
      now = time;
      return rateText(rate.update(received, total));
    });
  }, events);
}

test('the rate meter: smoothed speed, time left, and a new start when the counter goes back', async () => {
  const page = await harness.open();
  const rows = [
    ['one event tells nothing', [[0, 0, 10 * MB]], ['']],
    ['a steady 1 MB/s', [[0, 0, 10 * MB], [1000, MB, 10 * MB], [2000, 2 * MB, 10 * MB]], ['', '1.0 MB/s · 9 s left', '1.0 MB/s · 8 s left']],
    // 1 MB/s then 3 MB/s: the smoothed speed moves 30 % of the way, to 1.6 MB/s.
    ['a jump is smoothed', [[0, 0, 90 * MB], [1000, MB, 90 * MB], [2000, 4 * MB, 90 * MB]], ['', '1.0 MB/s · 2 min left', '1.6 MB/s · 54 s left']],
    // Events closer than half a second only move the byte count.
    ['bursts wait for the next sample', [[0, 0, 10 * MB], [100, 5 * MB, 10 * MB], [400, 6 * MB, 10 * MB], [1000, 7 * MB, 10 * MB]], ['', '', '', '7.0 MB/s · 1 s left']],
    ['a counter that goes back starts again', [[0, 0, 10 * MB], [1000, 5 * MB, 10 * MB], [2000, MB, 10 * MB], [3000, 2 * MB, 10 * MB]], ['', '5.0 MB/s · 1 s left', '', '1.0 MB/s · 8 s left']],
    ['no total: speed only', [[0, 0, 0], [2000, 512 * 1024, 0]], ['', '256.0 KB/s']],
    ['a long wait', [[0, 0, 8 * 1024 * MB], [1000, MB, 8 * 1024 * MB]], ['', '1.0 MB/s · 2 h 17 min left']],
    ['a stall', [[0, MB, 2 * MB], [1000, MB, 2 * MB]], ['', '0 B/s']],
  ];
  for (const [name, events, expected] of rows) assert.deepEqual(await meter(page, events), expected, name);
});

test('the client download shows speed and time left; unpacking is measured on its own', async () => {
  const page = await harness.open({ answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true, prefix_ready: true } } } });
  await page.evaluate(async () => {
    window.__now = 0;
    (await import('/js/step-progress.js')).setProgressClock(() => window.__now);
  });
  await eventually(async () => assert.equal(await page.locator('#setup-modal').isVisible(), true));
  await page.click('#setup-steps .step-action[data-step="client"]');
  const label = () => page.locator('.step-progress[data-progress="client"] .step-progress-label').textContent();
  const total = 340 * MB;
  const steps = [
    [0, { stage: 'downloading', received: 0, total, percent: 0, detail: '0.00 GB / 0.33 GB' }, 'Downloading · 0% · 0 B of 340.0 MB'],
    [1000, { stage: 'downloading', received: 2 * MB, total, percent: 1, detail: '0.00 GB / 0.33 GB' }, 'Downloading · 1% · 2.0 MB of 340.0 MB · 2.0 MB/s · 3 min left'],
    [2000, { stage: 'downloading', received: 4 * MB, total, percent: 1, detail: '0.00 GB / 0.33 GB' }, 'Downloading · 1% · 4.0 MB of 340.0 MB · 2.0 MB/s · 3 min left'],
    [3000, { stage: 'extracting', received: 25, total: 32, percent: 78, detail: '25 / 32 files' }, 'Extracting · 78% · 25 / 32 files'],
  ];
  for (const [time, payload, expected] of steps) {
    await page.evaluate((now) => {
      window.__now = now;
    }, time);
    await emit(page, 'setup-progress', { step: 'client', ...payload });
    assert.equal(await label(), expected);
  }
  // The main page shows the same line while the dialog is closed.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#setup-resume .step-progress-label').textContent(), 'Extracting · 78% · 25 / 32 files');
});

test('pack downloads and the patch show speed and time left', async () => {
  const page = await harness.open({
    answers: {
      check_for_updates: {
        value: { manifest_version: '3', files_to_update: [{ path: 'eqgame.exe', sha256: 'a'.repeat(64), size: 8 * MB }], total_bytes: 8 * MB },
      },
      apply_updates: { pending: true },
      launch_eq: { pending: true },
    },
  });
  await page.evaluate(async () => {
    window.__now = 0;
    (await import('/js/mods.js')).setPackClock(() => window.__now);
    (await import('/js/launch.js')).setPatchClock(() => window.__now);
  });
  const at = (now) => page.evaluate((value) => {
    window.__now = value;
  }, now);

  await page.click('#addon-list .mod-action[data-pack="velmoor_ui"]');
  await emit(page, 'mod-pack-progress', { key: 'velmoor_ui', stage: 'downloading', received: 0, total: 4 * MB, percent: 0 });
  await at(2000);
  await emit(page, 'mod-pack-progress', { key: 'velmoor_ui', stage: 'downloading', received: MB, total: 4 * MB, percent: 25 });
  const row = page.locator('#addon-list .addon-row[data-pack="velmoor_ui"]');
  assert.equal(await row.locator('.mod-action').textContent(), '25%');
  assert.equal(await row.locator('.pack-rate').textContent(), '1.0 MB of 4.0 MB · 512.0 KB/s · 6 s left');
  await emit(page, 'mod-pack-progress', { key: 'velmoor_ui', stage: 'extracting', received: 1, total: 2, percent: 50 });
  assert.equal(await row.locator('.pack-rate').count(), 0, 'unpacking has no download speed');

  await at(10000);
  await page.click('#enter-world');
  await eventually(async () => assert.equal(await page.evaluate(() => window.__shell.listenerCount('patch-progress')), 1));
  const patch = { stage: 'downloading', current_file: 'eqgame.exe', files_done: 0, files_total: 1, bytes_total: 8 * MB };
  await emit(page, 'patch-progress', { ...patch, bytes_done: 0 });
  await at(11000);
  await emit(page, 'patch-progress', { ...patch, bytes_done: 4 * MB });
  assert.equal(await page.locator('#launch-meta').textContent(), 'Patching 0/1 · 4.0 MB/8.0 MB (50%) · 4.0 MB/s · 1 s left — eqgame.exe');
});

test('a speed just under a unit is written in the unit it rounds to', async () => {
  const page = await harness.open();
  const written = await page.evaluate(async () => {
    const { formatRate } = await import('/js/speed.js');
    return [1023.4, 1023.6, 1024 * 1024 - 1, 1024 * 1024 - 60, 1024 * 1024 - 40].map(formatRate);
  });
  assert.deepEqual(written, ['1023 B/s', '1.0 KB/s', '1.0 MB/s', '1023.9 KB/s', '1.0 MB/s']);
});
