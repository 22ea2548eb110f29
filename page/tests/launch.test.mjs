// Enter World: the patch, the launch (which waits while the game starts), the status line and
// toasts, the Enter key; the preflight strip and the greeting.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  NOW_UNIX,
  barAndText,
  FRESH_STATE,
  LAUNCH_EARLY_EXIT,
  calls,
  emit,
  eventually,
  expectConsole,
  expectText,
  expectToast,
  pauseClock,
  rejectCall,
  resolveCall,
  setAnswer,
  startHarness,
  text,
} from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

const commandsOf = async (page) => (await calls(page)).map((call) => call.command);
const launchCommands = async (page) =>
  (await commandsOf(page)).filter((name) =>
    ['check_for_updates', 'listen:patch-progress', 'apply_updates', 'launch_eq'].includes(name),
  );
const enterWorldDisabled = (page) => page.locator('#enter-world').isDisabled();

const TWO_FILES = {
  value: {
    manifest_version: '2026.03.2',
    files_to_update: [
      { path: 'eqgame.exe', sha256: 'a'.repeat(64), size: 3 * 1024 * 1024 },
      { path: 'Resources/spells_us.txt', sha256: 'b'.repeat(64), size: 1024 * 1024 },
    ],
    total_bytes: 4 * 1024 * 1024,
  },
};

// The player's part of the failure of a game that closed right after it started.
const earlyExitSummary = LAUNCH_EARLY_EXIT.slice(0, LAUNCH_EARLY_EXIT.indexOf('\n\nDetails: '));

test('each launch ends with its status line, toast and commands, and Enter World playing or lit again', async () => {
  const rows = [
    {
      name: 'up to date',
      answers: {},
      status: 'May your bind point be safe.',
      toast: 'Launching EverQuest',
      commands: ['check_for_updates', 'launch_eq'],
      playing: true,
    },
    {
      name: 'patched',
      answers: { check_for_updates: TWO_FILES, apply_updates: { value: 2 } },
      status: 'May your bind point be safe.',
      toast: 'Launching EverQuest',
      commands: ['check_for_updates', 'listen:patch-progress', 'apply_updates', 'launch_eq'],
      playing: true,
    },
    {
      name: 'update check failed',
      answers: { check_for_updates: { error: 'manifest fetch: HTTP 503' } },
      status: 'Update check failed. Retry, or play anyway.',
      toast: null,
      console: 'update check failed',
      commands: ['check_for_updates'],
    },
    {
      name: 'launch failed',
      answers: { launch_eq: { error: 'eqgame.exe not found in /Games/EQ' } },
      status: 'Launch failed.',
      toast: null,
      console: 'launch failed',
      commands: ['check_for_updates', 'launch_eq'],
    },
    {
      name: 'the game closed at once',
      answers: { launch_eq: { error: LAUNCH_EARLY_EXIT } },
      status: 'Launch failed.',
      toast: null,
      console: 'launch failed',
      commands: ['check_for_updates', 'launch_eq'],
    },
  ];
  for (const row of rows) {
    const page = await harness.open({ answers: row.answers });
    await pauseClock(page);
    await page.click('#enter-world');
    if (row.toast) await expectToast(page, row.toast);
    await expectText(page, '#launch-meta', row.status);
    assert.deepEqual(await launchCommands(page), row.commands, row.name);
    assert.equal(await enterWorldDisabled(page), row.playing === true, row.name);
    if (row.console) await expectConsole(page, row.console);
    await page.close();
  }
});

const launchError = (page) =>
  page.$eval('.area-error[data-error-area~="launch"]', (box) => ({
    shown: !box.hidden,
    text: box.querySelector('.area-error-text')?.textContent ?? '',
    ...(box.querySelector('.error-details') ? { details: box.querySelector('.error-details-text').textContent } : {}),
    actions: [...box.querySelectorAll('button')].map((button) => button.textContent),
  }));

async function clickLaunchAction(page, label) {
  await page.locator('.area-error[data-error-area~="launch"] button', { hasText: label }).click();
}

test('a failed update check or patch stops before the game and offers Retry and Play anyway', async () => {
  const page = await harness.open({ answers: { check_for_updates: { pending: true }, launch_eq: { pending: true } } });
  await page.click('#enter-world');
  await expectText(page, '#launch-meta', 'Checking for client updates…');
  await rejectCall(page, 'check_for_updates', 'manifest fetch: timed out');
  await expectText(page, '#launch-meta', 'Update check failed. Retry, or play anyway.');
  assert.deepEqual(await launchError(page), {
    shown: true,
    text: 'Update check failed: manifest fetch: timed out',
    actions: ['Retry', 'Play anyway'],
  });
  assert.equal((await calls(page, 'launch_eq')).length, 0, 'the game does not start on its own');
  assert.equal(await enterWorldDisabled(page), false);

  // Retry runs the whole launch again and clears the error while it runs.
  await clickLaunchAction(page, 'Retry');
  assert.equal((await launchError(page)).shown, false);
  await rejectCall(page, 'check_for_updates', 'manifest fetch: timed out');
  assert.equal((await launchError(page)).shown, true);
  assert.equal((await calls(page, 'check_for_updates')).length, 2);

  // Play anyway starts the game as it is, without another check.
  await clickLaunchAction(page, 'Play anyway');
  await eventually(async () => assert.equal((await calls(page, 'launch_eq')).length, 1));
  assert.equal((await calls(page, 'check_for_updates')).length, 2);
  assert.equal((await launchError(page)).shown, false);
  await expectText(page, '#launch-meta', 'Starting the game…');

  const patcher = await harness.open({
    answers: { check_for_updates: TWO_FILES, apply_updates: { pending: true }, launch_eq: { pending: true } },
  });
  await patcher.click('#enter-world');
  await expectText(patcher, '#launch-meta', '2 files to update — 4.0 MB…');
  await rejectCall(patcher, 'apply_updates', 'write: not enough free space in /Games/EQ: 301 MB needed, 64 MB free');
  await expectText(patcher, '#launch-meta', 'Patcher failed. Retry, or play anyway.');
  await expectConsole(patcher, 'apply updates failed');
  await expectConsole(patcher, 'apply updates failed');
  assert.deepEqual(await launchError(patcher), {
    shown: true,
    text: 'Patcher failed: write: not enough free space in /Games/EQ: 301 MB needed, 64 MB free',
    actions: ['Retry', 'Play anyway'],
  });
  assert.equal(await patcher.evaluate(() => window.__shell.listenerCount('patch-progress')), 0);
  assert.equal((await calls(patcher, 'launch_eq')).length, 0);
  await clickLaunchAction(patcher, 'Play anyway');
  await eventually(async () => assert.equal((await calls(patcher, 'launch_eq')).length, 1));
});

test('a failed start stays on screen with Retry until the next attempt', async () => {
  const page = await harness.open({ answers: { launch_eq: { error: 'eqgame.exe not found in /Games/EQ' } } });
  await page.click('#enter-world');
  await eventually(async () =>
    assert.deepEqual(await launchError(page), {
      shown: true,
      text: 'Launch failed: eqgame.exe not found in /Games/EQ',
      actions: ['Retry'],
    }),
  );
  await setAnswer(page, 'launch_eq', { pending: true });
  await clickLaunchAction(page, 'Retry');
  await eventually(async () => assert.equal((await calls(page, 'launch_eq')).length, 2));
  assert.equal((await launchError(page)).shown, false);
});

test('patching shows a line per progress event, then the count', async () => {
  const page = await harness.open({
    answers: { check_for_updates: TWO_FILES, apply_updates: { pending: true }, launch_eq: { pending: true } },
  });
  // A clock that stands still: no speed is known, so the lines are the events' own.
  await page.evaluate(async () => (await import('/js/launch.js')).setPatchClock(() => 0));
  await page.click('#enter-world');
  await eventually(async () => assert.equal(await page.evaluate(() => window.__shell.listenerCount('patch-progress')), 1));
  const events = [
    [
      { stage: 'downloading', current_file: 'eqgame.exe', files_done: 0, files_total: 2, bytes_done: 0, bytes_total: 4194304 },
      'Patching 0/2 · 0 B/4.0 MB (0%) — eqgame.exe',
    ],
    [
      { stage: 'downloading', current_file: 'Resources/spells_us.txt', files_done: 1, files_total: 2, bytes_done: 3145728, bytes_total: 4194304 },
      'Patching 1/2 · 3.0 MB/4.0 MB (75%) — Resources/spells_us.txt',
    ],
    [
      { stage: 'downloading', current_file: 'empty.txt', files_done: 0, files_total: 1, bytes_done: 0, bytes_total: 0 },
      'Patching 0/1 · 0 B/0 B (0%) — empty.txt',
    ],
    [
      { stage: 'verifying', current_file: 'x', files_done: 1, files_total: 2, bytes_done: 1, bytes_total: 2 },
      'Patching 0/1 · 0 B/0 B (0%) — empty.txt',
    ],
    [
      { stage: 'done', current_file: '', files_done: 2, files_total: 2, bytes_done: 4194304, bytes_total: 4194304 },
      'Patch complete — 2 files updated.',
    ],
  ];
  for (const [payload, line] of events) {
    await emit(page, 'patch-progress', payload);
    assert.equal(await text(page, '#launch-meta'), line);
  }
  await resolveCall(page, 'apply_updates', 2);
  await expectText(page, '#launch-meta', 'Starting the game…');
  assert.equal(await page.evaluate(() => window.__shell.listenerCount('patch-progress')), 0, 'listener stopped');
  await emit(page, 'patch-progress', events[0][0]);
  assert.equal(await text(page, '#launch-meta'), 'Starting the game…', 'a late event changes nothing');
});

test('the patch bar and its text show one number, drawn together', async () => {
  const page = await harness.open({ answers: { check_for_updates: TWO_FILES, apply_updates: { pending: true } } });
  await page.click('#enter-world');
  await eventually(async () => assert.equal(await page.evaluate(() => window.__shell.listenerCount('patch-progress')), 1));
  for (const done of [0.23, 0.48, 0.9]) {
    const bytes = Math.round(4194304 * done);
    await emit(page, 'patch-progress', { stage: 'downloading', current_file: 'eqgame.exe', files_done: 0, files_total: 2, bytes_done: bytes, bytes_total: 4194304 });
    const percent = Math.floor(done * 100);
    assert.deepEqual(await barAndText(page, '#patch-work .step-bar', '#launch-meta'), { drawn: percent, value: percent, text: percent });
  }
});

test('the line after the patch reads Patched N files until the game is asked to start', async () => {
  const page = await harness.open({ answers: { check_for_updates: TWO_FILES, apply_updates: { pending: true }, launch_eq: { pending: true } } });
  await page.evaluate(async () => {
    const { runPatcher } = await import('/js/launch.js');
    window.patcherDone = runPatcher().then(() => document.getElementById('launch-meta').textContent);
  });
  await resolveCall(page, 'apply_updates', 2);
  assert.equal(await page.evaluate(() => window.patcherDone), 'Patched 2 files. Opening Norrath…');
});

test('while the game starts Enter World stays disabled; only a game still running is bid farewell', async () => {
  const page = await harness.open({ answers: { launch_eq: { pending: true } } });
  await page.click('#enter-world');
  await expectText(page, '#launch-meta', 'Starting the game…');
  assert.equal(await enterWorldDisabled(page), true);
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'launch_eq')).length, 1, 'Enter does nothing while the game starts');
  await resolveCall(page, 'launch_eq', null);
  await expectText(page, '#launch-meta', 'May your bind point be safe.');
  await expectToast(page, 'Launching EverQuest');
  assert.equal(await text(page, '#enter-world .text'), 'Playing');
  await eventually(async () => assert.equal(await enterWorldDisabled(page), false), { timeout: 15000 });

  // The game closed within the watch: its last lines behind Details, Retry, and no farewell.
  const closed = await harness.open({ answers: { launch_eq: { pending: true } } });
  await pauseClock(closed);
  await closed.click('#enter-world');
  await expectText(closed, '#launch-meta', 'Starting the game…');
  await rejectCall(closed, 'launch_eq', LAUNCH_EARLY_EXIT);
  await expectText(closed, '#launch-meta', 'Launch failed.');
  await expectConsole(closed, 'launch failed');
  assert.deepEqual(await launchError(closed), {
    shown: true,
    text: `Launch failed: ${earlyExitSummary}`,
    details: LAUNCH_EARLY_EXIT.slice(earlyExitSummary.length + '\n\nDetails: '.length),
    actions: ['Retry'],
  });
  assert.match(await text(closed, '.area-error[data-error-area~="launch"] .error-details-text'), /\nwine says hello\nwine complains$/);
  await closed.clock.runFor(60_000);
  assert.equal(await text(closed, '#launch-meta'), 'Launch failed.', 'no farewell comes later');
  assert.equal(await enterWorldDisabled(closed), false);
});

const enterWorld = (page) =>
  page.$eval('#enter-world', (button) => ({ text: button.querySelector('.text').textContent, disabled: button.disabled }));

test('while the game runs Enter World reads Playing, and comes back when the back end says it ended', async () => {
  const page = await harness.open({ answers: { get_game_state: { value: { playing: true } } } });
  await pauseClock(page);
  await page.click('#enter-world');
  await expectToast(page, 'Launching EverQuest');
  assert.deepEqual(await enterWorld(page), { text: 'Playing', disabled: true });
  await page.keyboard.press('Enter');
  await page.locator('#setup-launch').evaluate((button) => button.click());
  await page.clock.runFor(30_000);
  assert.equal((await calls(page, 'launch_eq')).length, 1, 'no second start while the game runs');
  assert.deepEqual(await enterWorld(page), { text: 'Playing', disabled: true });
  const asked = (await calls(page, 'get_game_state')).length;
  assert.ok(asked >= 5 && asked <= 20, `asked every few seconds, not more (${asked} in 30 s)`);

  await setAnswer(page, 'get_game_state', { value: { playing: false } });
  await page.clock.runFor(5_000);
  await eventually(async () => assert.deepEqual(await enterWorld(page), { text: 'Enter World', disabled: false }));
  const after = (await calls(page, 'get_game_state')).length;
  await page.clock.runFor(30_000);
  assert.equal((await calls(page, 'get_game_state')).length, after, 'no more asking once it ended');

  // A back end that cannot tell does not keep the player from the game.
  const unknown = await harness.open({ answers: { get_game_state: { error: 'command get_game_state not found' } } });
  await pauseClock(unknown);
  await unknown.click('#enter-world');
  await expectToast(unknown, 'Launching EverQuest');
  await unknown.clock.runFor(5_000);
  await eventually(async () => assert.deepEqual(await enterWorld(unknown), { text: 'Enter World', disabled: false }));
});

test('the Enter key launches only from the page itself', async () => {
  const rows = [
    ['nothing focused', async () => {}, 1],
    ['the mods checkbox focused', (page) => page.focus('#mod-old-models'), 1],
    ['the preset selector focused', (page) => page.focus('#perf-preset'), 0],
    ['the Refresh button focused', (page) => page.focus('#refresh-status'), 0],
  ];
  for (const [name, focus, launches] of rows) {
    const page = await harness.open({ answers: { check_for_updates: { pending: true } } });
    await focus(page);
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal((await calls(page, 'check_for_updates')).length, launches, name));
    await page.close();
  }

  const wizard = await harness.open({
    answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true, prefix_ready: true, client_installed: true, eqhost_set: true } }, get_preflight: { value: { ready: true, checks: [] } } },
  });
  await eventually(async () => assert.equal(await wizard.locator('#setup-modal').isVisible(), true));
  await wizard.evaluate(() => {
    document.getElementById('enter-world').disabled = false;
  });
  await wizard.keyboard.press('Enter');
  assert.equal((await calls(wizard, 'check_for_updates')).length, 0, 'not while the setup dialog shows');
});

test('the preflight strip renders each check and gates Enter World', async () => {
  const report = {
    ready: false,
    checks: [
      { key: 'whisky', label: 'Whisky', ok: true, detail: 'Whisky.app found' },
      { key: 'prefix', label: 'Prefix <b>', ok: false, detail: 'run "setup" & wait' },
      { key: 'client', label: 'Client', ok: false, detail: 'eqgame.exe missing' },
    ],
  };
  const page = await harness.open({ answers: { get_preflight: { value: report }, get_setup_state: { value: { ...FRESH_STATE } } } });
  await expectText(page, '#launch-meta', 'Setup needed before you can launch.');
  const items = await page.$$eval('#preflight-strip > *', (nodes) =>
    nodes.map((node) => ({
      tag: node.tagName,
      className: node.className,
      title: node.title,
      dots: node.querySelectorAll('.pf-dot').length,
      label: node.querySelector('.pf-label').textContent,
    })),
  );
  assert.deepEqual(items, [
    { tag: 'LI', className: 'pf ok', title: 'Whisky.app found', dots: 1, label: 'Whisky' },
    { tag: 'LI', className: 'pf bad', title: 'run "setup" & wait', dots: 1, label: 'Prefix <b>' },
    { tag: 'LI', className: 'pf bad', title: 'eqgame.exe missing', dots: 1, label: 'Client' },
  ]);
  assert.equal(await enterWorldDisabled(page), true);

  await setAnswer(page, 'get_preflight', { value: { ready: true, checks: report.checks.map((check) => ({ ...check, ok: true })) } });
  await page.evaluate(async () => (await import('/js/launch.js')).loadPreflight());
  assert.equal(await enterWorldDisabled(page), false);
  assert.equal(await text(page, '#launch-meta'), 'Setup needed before you can launch.', 'a ready report leaves the line');
  assert.equal(await page.locator('#preflight-strip .pf.ok').count(), 3);

  await setAnswer(page, 'get_preflight', { error: 'game folder: no home' });
  assert.equal(await page.evaluate(async () => (await import('/js/launch.js')).loadPreflight()), null);
  await expectConsole(page, 'preflight failed');
  assert.equal(await page.locator('#preflight-strip .pf').count(), 3, 'a failure leaves the strip');
});

test('the greeting names the last character, escaped, with its age and date', async () => {
  const rows = [
    [{ name: 'Thalia', server: 'Skarnwold', last_played_unix: NOW_UNIX - 2 * 3600 }, 'Welcome back, Thalia · last seen 2h ago'],
    [{ name: '<img src=x onerror="window.hacked=1">', server: 'Skarnwold', last_played_unix: NOW_UNIX - 86400 - 60 }, 'Welcome back, <img src=x onerror="window.hacked=1"> · last seen yesterday'],
  ];
  for (const [character, line] of rows) {
    const page = await harness.open({
      answers: { get_last_character: { value: character }, get_setup_state: { pending: true } },
    });
    await expectText(page, '#launch-meta', line);
    // A complete setup answered after the greeting leaves the greeting in place.
    await resolveCall(page, 'get_setup_state', { ...FRESH_STATE, whisky_installed: true, prefix_ready: true, client_installed: true, eqhost_set: true, ready: true });
    assert.equal(await text(page, '#launch-meta'), line);
    assert.equal(await text(page, '#launch-meta strong'), character.name);
    assert.equal(await page.locator('#launch-meta img').count(), 0);
    const title = await page.getAttribute('#launch-meta', 'title');
    assert.equal(title, new Date(character.last_played_unix * 1000).toLocaleString('en-US', { timeZone: 'UTC' }));
    await page.close();
  }

  const nobody = await harness.open({ answers: { get_last_character: { error: 'read characters: denied' } } });
  await expectConsole(nobody, 'last character failed');
  assert.equal(await text(nobody, '#launch-meta'), 'Ready when you are, traveler.');
});

test("a patch or a repair that puts the install right takes away Verify's list of damaged files", async () => {
  const damaged = {
    value: { ok: false, files_checked: 8, entries: [{ name: 'eqmain.dll', ok: false, size: 1000, detail: 'damaged' }], repair_bytes: 1000, version: '2' },
  };
  const verifyShown = (page) => page.$eval('.area-error[data-error-area~="verify"]', (box) => !box.hidden);
  for (const [how, act] of [
    ['Enter World', (page) => page.click('#enter-world')],
    ['Repair', (page) => page.click('.area-error[data-error-area~="verify"] button')],
  ]) {
    const page = await harness.open({ answers: { verify_install: damaged, check_for_updates: TWO_FILES, apply_updates: { value: 2 }, launch_eq: { pending: true } } });
    await page.click('#verify-install');
    await eventually(async () => assert.equal(await verifyShown(page), true, how));
    await act(page);
    await eventually(async () => assert.ok((await calls(page, 'apply_updates')).length === 1, how));
    await eventually(async () => assert.equal(await verifyShown(page), false, how));
  }
});
