// The page for a player who uses assistive technology or the keyboard alone: axe-core finds no
// serious or critical fault on the main page, the wizard, the mods panel at work and an error
// state; Escape closes each dialog and gives focus back; reduced motion stops what moves.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { FRESH_STATE, emit, eventually, rejectCall, startHarness } from './support/harness.mjs';

const AXE = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

// The serious and critical violations axe-core finds on the page as it shows now, as
// "rule: target" lines.
async function violations(page) {
  await page.addScriptTag({ content: AXE });
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((violation) => ['serious', 'critical'].includes(violation.impact))
      .flatMap((violation) => violation.nodes.map((node) => `${violation.id}: ${node.target.join(' ')}`));
  });
  return found;
}

const DETAILED = 'The patch server could not be reached. Check your connection and press Retry.\n\nDetails: HTTP 503';

test('no serious or critical fault on the main page, the wizard, the mods panel at work, an error state and stacked dialogs', async () => {
  const states = [
    ['the main page', { update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' } } }, async () => {}],
    [
      'the wizard',
      { answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true } } } },
      async (page) => {
        await eventually(async () => assert.equal(await page.locator('#setup-modal').isVisible(), true));
        await page.click('#setup-steps .step-action[data-step="wine_prefix"]');
      },
    ],
    [
      'the mods panel at work',
      {},
      async (page) => {
        await page.click('#addon-list .mod-action[data-pack="velmoor_ui"]');
        await emit(page, 'mod-pack-progress', { key: 'velmoor_ui', stage: 'downloading', received: 1024, total: 4096, percent: 25 });
        await emit(page, 'mod-pack-progress', { key: 'velmoor_ui', stage: 'waiting', received: 1024, total: 4096, retry_in_ms: 8000, attempt: 2, reason: 'Connection lost' });
      },
    ],
    [
      'an error state',
      { answers: { check_for_updates: { error: DETAILED }, verify_install: { error: DETAILED } } },
      async (page) => {
        await page.click('#verify-install');
        await page.click('#enter-world');
        await eventually(async () => assert.equal(await page.locator('.area-error[data-error-area~="launch"]').isVisible(), true));
        await page.click('.area-error[data-error-area~="launch"] summary');
      },
    ],
    [
      'a stopped download as a note on the main page',
      { answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true, prefix_ready: true } } } },
      async (page) => {
        await page.click('#setup-steps .step-action[data-step="client"]');
        await rejectCall(page, 'download_base_client', 'Download cancelled. What has arrived is kept; Retry continues from there.');
        await page.keyboard.press('Escape');
        await eventually(async () => assert.equal(await page.locator('#setup-resume .area-error').isVisible(), true));
      },
    ],
    [
      'the quit question over the wizard',
      { answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true } } } },
      async (page) => {
        await page.evaluate(() => window.__shell.askQuit(1, 'The Wine prefix creation is in progress.'));
        await eventually(async () => assert.equal(await page.locator('#quit-modal').isVisible(), true));
      },
    ],
  ];
  for (const [name, options, reach] of states) {
    const page = await harness.open(options);
    await reach(page);
    // Let transitions end, so that colours are measured as they stay.
    await page.clock.runFor(1000);
    assert.deepEqual(await violations(page), [], name);
    await page.close();
  }
});

test('Escape closes each dialog and focus goes back to where it was', async () => {
  const page = await harness.open({
    answers: {
      get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true } },
      get_diagnostics: { value: { version: '0.4.0', platform: 'Linux', wine_found: false, wine_path: '/usr/bin/wine', last_errors: [] } },
    },
  });
  await eventually(async () => assert.equal(await page.locator('#setup-modal').isVisible(), true));
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#setup-modal').isVisible(), false);

  // Continue setup from the keyboard, then Escape: focus is back on Continue setup.
  await page.focus('#setup-continue');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#setup-modal').isVisible(), true);
  assert.equal(await page.evaluate(() => document.getElementById('setup-modal').contains(document.activeElement)), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'setup-continue');

  // Copy diagnostics from the keyboard: focus moves into its dialog, the page behind cannot be
  // reached with Tab, and Escape gives focus back to the link.
  await page.focus('#copy-diagnostics');
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await page.locator('#diagnostics-modal').isVisible(), true));
  for (let press = 0; press < 4; press += 1) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.getElementById('diagnostics-modal').contains(document.activeElement)), true);
  }
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#diagnostics-modal').isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'copy-diagnostics');
});

test('the update banner comes first in the keyboard order, as it does on screen', async () => {
  const page = await harness.open({ update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' } } });
  await eventually(async () => assert.equal(await page.locator('#update-banner').isVisible(), true));
  const order = [];
  for (let press = 0; press < 3; press += 1) {
    await page.keyboard.press('Tab');
    order.push(await page.evaluate(() => document.activeElement.id));
  }
  assert.deepEqual(order, ['update-install', 'update-dismiss', 'verify-install']);
});

test('with reduced motion nothing moves: the busy bar stands full and still, the pill does not pulse', async () => {
  const page = await harness.open({
    reducedMotion: 'reduce',
    answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true } }, get_server_status: { pending: true } },
  });
  await eventually(async () => assert.equal(await page.locator('#setup-modal').isVisible(), true));
  await page.click('#setup-steps .step-action[data-step="wine_prefix"]');
  const still = await page.evaluate(() => {
    const fill = document.querySelector('.step-progress[data-progress="wine_prefix"] .step-bar-fill');
    const bar = fill.parentElement;
    return {
      busy: bar.classList.contains('busy'),
      full: Math.round(fill.getBoundingClientRect().width) === Math.round(bar.getBoundingClientRect().width),
      moving: document.getAnimations().filter((animation) => animation.playState === 'running' && !Number.isFinite(animation.effect.getComputedTiming().endTime)).length,
    };
  });
  assert.deepEqual(still, { busy: true, full: true, moving: 0 });
});

test('the preset list is the page\'s own and works from the keyboard', async () => {
  const page = await harness.open({ answers: { set_mod_state: { value: null } } });
  await page.focus('#perf-preset');
  await page.keyboard.press('ArrowDown');
  const list = page.locator('#perf-preset-list');
  assert.equal(await list.isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'perf-preset-list');
  // Drawn in the page's colours, not as a white system list.
  const face = await list.evaluate((element) => getComputedStyle(element).backgroundImage);
  assert.match(face, /linear-gradient/);
  assert.deepEqual(await violations(page), []);

  // Escape closes it without a change, and only it: focus is back on the button.
  await page.keyboard.press('End');
  await page.keyboard.press('Escape');
  assert.equal(await list.isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'perf-preset');
  assert.equal(await page.getAttribute('#perf-preset', 'data-value'), 'medium');
  assert.equal((await page.evaluate(() => window.__shell.calls)).filter((call) => call.command === 'set_mod_state').length, 0);

  // Enter opens it, the arrows move, Enter chooses and saves; Enter does not launch meanwhile.
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  assert.equal(await list.isVisible(), false);
  assert.equal(await page.getAttribute('#perf-preset', 'data-value'), 'high');
  assert.equal(await page.locator('#perf-preset').textContent(), 'High · recommended for M-series');
  await eventually(async () =>
    assert.deepEqual(
      (await page.evaluate(() => window.__shell.calls)).filter((call) => call.command === 'set_mod_state').map((call) => call.args.state.perf_preset),
      ['high'],
    ),
  );
  assert.equal((await page.evaluate(() => window.__shell.calls)).filter((call) => call.command === 'check_for_updates').length, 0);
});
