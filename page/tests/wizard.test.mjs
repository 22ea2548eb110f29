// The first-run setup wizard: its states, its actions, progress lines, and the modal dialog.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  FRESH_STATE,
  barAndText,
  READY_PREFLIGHT,
  READY_STATE,
  calls,
  emit,
  eventually,
  expectConsole,
  expectText,
  expectToast,
  rejectCall,
  resolveCall,
  setAnswer,
  settle,
  startHarness,
} from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

const NOT_READY_PREFLIGHT = { value: { ready: false, checks: [{ key: 'whisky', label: 'Whisky', ok: false, detail: 'missing' }] } };

function openWizard(state, extra = {}) {
  return harness.open({
    ...extra,
    answers: { get_setup_state: { value: state }, get_preflight: NOT_READY_PREFLIGHT, ...(extra.answers || {}) },
  });
}

async function steps(page) {
  return page.$$eval('#setup-steps > li', (items) =>
    items.map((item) => ({
      key: item.dataset.step,
      state: ['done', 'blocked', 'pending'].find((name) => item.classList.contains(name)),
      number: item.querySelector('.step-num').textContent,
      text: item.querySelector('.step-body > em').textContent,
      action: item.querySelector('.step-action')
        ? `${item.querySelector('.step-action').textContent}${item.querySelector('.step-action').disabled ? ' (disabled)' : ''}`
        : item.querySelector('.step-check')?.textContent,
    })),
  );
}

const dialogShown = (page) => page.locator('#setup-modal').isVisible();

test('the steps show the setup state', async () => {
  const whisky = 'Whisky is a free, open-source Wine wrapper for Mac. Click below — it opens the download page.';
  const prefix = 'Creates a fresh Wine environment for EverQuest under Application Support. Takes ~10 seconds.';
  const client =
    'Downloads the RoF2 client (~8.4 GB unzipped) and extracts it. Takes 15–60 minutes depending on your connection.';
  const eqhost = 'Writes eqhost.txt so the client connects to Skarnwold.';
  const rows = [
    [
      'nothing done',
      FRESH_STATE,
      [
        { key: 'whisky', state: 'pending', number: '1', text: whisky, action: 'Download Whisky' },
        { key: 'wine_prefix', state: 'blocked', number: '2', text: prefix, action: 'Set up (disabled)' },
        { key: 'client', state: 'blocked', number: '3', text: client, action: 'Download client (disabled)' },
        { key: 'eqhost', state: 'blocked', number: '4', text: eqhost, action: 'Set (disabled)' },
      ],
    ],
    [
      'whisky and prefix done',
      { ...FRESH_STATE, whisky_installed: true, prefix_ready: true, eq_dir: '/Games/<EQ> & co' },
      [
        { key: 'whisky', state: 'done', number: '1', text: 'Whisky.app found at /Applications/Whisky.app', action: '✓' },
        { key: 'wine_prefix', state: 'done', number: '2', text: 'Wine prefix ready', action: '✓' },
        { key: 'client', state: 'pending', number: '3', text: client, action: 'Download client' },
        { key: 'eqhost', state: 'blocked', number: '4', text: eqhost, action: 'Set (disabled)' },
      ],
    ],
    [
      'all four done but not ready',
      { ...READY_STATE, ready: false, eq_dir: '/Games/<EQ> & co' },
      [
        { key: 'whisky', state: 'done', number: '1', text: 'Whisky.app found at /Applications/Whisky.app', action: '✓' },
        { key: 'wine_prefix', state: 'done', number: '2', text: 'Wine prefix ready', action: '✓' },
        { key: 'client', state: 'done', number: '3', text: 'Installed at /Games/<EQ> & co', action: '✓' },
        { key: 'eqhost', state: 'done', number: '4', text: 'Pointing at login.skarnwold.test:5999', action: '✓' },
      ],
    ],
  ];
  for (const [name, state, expected] of rows) {
    const page = await openWizard(state);
    await eventually(async () => assert.equal(await dialogShown(page), true, name));
    assert.deepEqual(await steps(page), expected, name);
    assert.equal(await page.locator('#setup-launch').isDisabled(), true, name);
    assert.equal(await page.locator('#enter-world').isDisabled(), true, name);
    assert.equal(await page.locator('#setup-steps .step-progress:not([hidden])').count(), 0);
    await page.close();
  }
});

test('a ready install never opens the dialog', async () => {
  const page = await harness.open();
  assert.equal(await dialogShown(page), false);
  assert.equal(await page.locator('#setup-launch').isDisabled(), false);
  assert.equal(await page.locator('#enter-world').isDisabled(), false);
});

test('running steps to the end closes the dialog and enables Enter World', async () => {
  const page = await openWizard({ ...FRESH_STATE, whisky_installed: true });
  await page.click('#setup-steps .step-action[data-step="wine_prefix"]');
  const prefixStep = page.locator('#setup-steps li[data-step="wine_prefix"]');
  assert.match(await prefixStep.getAttribute('class'), /\bactive\b/);
  assert.equal(await prefixStep.locator('.step-action').isDisabled(), true);
  // Wine's first boot cannot count: a busy bar with the time it has taken.
  assert.equal(await prefixStep.locator('.step-progress-label').textContent(), 'Starting… · 0 s');
  assert.equal(await prefixStep.locator('.step-bar.busy').count(), 1);

  await setAnswer(page, 'get_setup_state', { value: { ...FRESH_STATE, whisky_installed: true, prefix_ready: true } });
  await resolveCall(page, 'setup_wine_prefix', null);
  await expectToast(page, 'Wine prefix initialized');
  await eventually(async () => assert.equal((await steps(page))[1].state, 'done'));
  assert.equal(await dialogShown(page), true);

  await page.click('#setup-steps .step-action[data-step="client"]');
  await setAnswer(page, 'get_setup_state', { value: { ...READY_STATE, eqhost_set: false, ready: false } });
  await rejectCall(page, 'download_base_client', 'client download: HTTP 500');
  await expectConsole(page, 'download_base_client failed');

  // The back end now finds everything in place: its setup state and its checks agree.
  await setAnswer(page, 'get_setup_state', { value: READY_STATE });
  await setAnswer(page, 'get_preflight', { value: READY_PREFLIGHT });
  await page.click('#setup-steps .step-action[data-step="eqhost"]');
  await expectToast(page, 'Login server set');
  await eventually(async () => assert.equal(await dialogShown(page), false));
  assert.equal(await page.locator('#enter-world').isDisabled(), false);
  await expectText(page, '#launch-meta', 'Ready when you are, traveler.');
  assert.equal(await page.locator('#setup-launch').isDisabled(), false);
});

test('a failed step shows its action again after the reload', async () => {
  const page = await openWizard({ ...FRESH_STATE, whisky_installed: true });
  await page.click('#setup-steps .step-action[data-step="wine_prefix"]');
  await rejectCall(page, 'setup_wine_prefix', 'wineboot: exit status 1');
  await eventually(async () =>
    assert.deepEqual(
      (await steps(page)).map((step) => [step.key, step.state, step.action]),
      [
        ['whisky', 'done', '✓'],
        ['wine_prefix', 'pending', 'Set up'],
        ['client', 'blocked', 'Download client (disabled)'],
        ['eqhost', 'blocked', 'Set (disabled)'],
      ],
    ),
  );
  assert.equal((await calls(page, 'get_setup_state')).length, 2);
});

test('setup progress events fill the bar of their step', async () => {
  const page = await openWizard({ ...FRESH_STATE, whisky_installed: true, prefix_ready: true });
  // A clock that stands still: no speed is known, so the lines are the events' own.
  await page.evaluate(async () => (await import('/js/step-progress.js')).setProgressClock(() => 0));
  await page.click('#setup-steps .step-action[data-step="client"]');
  const area = page.locator('.step-progress[data-progress="client"]');
  const rows = [
    [{ stage: 'downloading', received: 5, total: 0, percent: 0, detail: '' }, 'Downloading · 0%', '0%'],
    [{ stage: 'downloading', received: 512, total: 1024, percent: 50, detail: '512 MB of 1 GB' }, 'Downloading · 50% · 512 B of 1.0 KB', '50%'],
    [{ stage: 'extracting', received: 9, total: 10, percent: 90, detail: 'eqgame.exe' }, 'Extracting · 90% · eqgame.exe', '90%'],
    [{ stage: 'verifying', received: 1, total: 1, percent: 100, detail: '' }, 'verifying · 100%', '100%'],
    [{ stage: 'error', received: 0, total: 0, percent: 0, detail: 'disk full' }, 'Error · 0% · disk full', '0%'],
    [{ stage: 'done', received: 1, total: 0, percent: 100, detail: '' }, 'Done · 100%', '100%'],
  ];
  for (const [payload, label, width] of rows) {
    await emit(page, 'setup-progress', { step: 'client', ...payload });
    assert.equal(await area.locator('.step-progress-label').textContent(), label);
    assert.equal(await area.locator('.step-bar-fill').evaluate((fill) => fill.style.width), width);
    assert.equal(await area.isVisible(), true);
  }
  await emit(page, 'setup-progress', { step: 'wine_prefix', stage: 'initializing', received: 0, total: 0, percent: 0, detail: '' });
  assert.equal(await page.locator('.step-progress[data-progress="wine_prefix"] .step-progress-label').textContent(), 'Initializing');
  assert.equal(await page.locator('.step-progress[data-progress="wine_prefix"] .step-bar.busy').count(), 1, 'a bar at work');
  assert.equal(await area.locator('.step-bar.busy').count(), 0, 'a counting bar is not busy');
  assert.equal(await area.locator('.step-progress-label').textContent(), 'Done · 100%', 'another step leaves this one');

  // A Re-check while the step runs renders afresh; the running step keeps its look, its last
  // progress and its disabled action (one click starts one command), and still takes the events.
  await page.click('#setup-recheck');
  await eventually(async () => assert.equal((await calls(page, 'get_setup_state')).length, 2));
  assert.equal(await page.locator('#setup-steps li[data-step="client"] .step-action').isDisabled(), true);
  assert.match(await page.locator('#setup-steps li[data-step="client"]').getAttribute('class'), /\bactive\b/);
  assert.equal(await area.locator('.step-progress-label').textContent(), 'Done · 100%');
  await emit(page, 'setup-progress', { step: 'client', stage: 'downloading', received: 1, total: 4, percent: 25, detail: '' });
  assert.equal(await area.locator('.step-progress-label').textContent(), 'Downloading · 25% · 1 B of 4 B');
  assert.equal(await page.evaluate(() => window.__shell.listenerCount('setup-progress')), 1);
});

test('the Whisky step opens the download page and says what to do next', async () => {
  const page = await openWizard(FRESH_STATE);
  await page.click('#setup-steps .step-action[data-step="whisky"]');
  await expectToast(page, 'Whisky download opened. Drag Whisky.app to /Applications, then hit Re-check.');
  assert.equal((await calls(page, 'get_setup_state')).length, 1, 'no reload');

  await setAnswer(page, 'open_whisky_download', { error: 'open: not found' });
  await page.click('#setup-steps .step-action[data-step="whisky"]');
  await eventually(async () => assert.equal(await page.locator('#setup-modal .area-error[data-error-area~="setup"]').isVisible(), true));
  assert.equal(
    await page.locator('#setup-modal .area-error[data-error-area~="setup"] .area-error-text').textContent(),
    'Could not open browser: open: not found',
  );
});

test('Re-check, Dismiss, Escape and All Clear', async () => {
  const page = await openWizard(FRESH_STATE);
  await eventually(async () => assert.equal(await dialogShown(page), true));
  await page.click('#setup-recheck');
  await eventually(async () => assert.equal((await calls(page, 'get_preflight')).length, 2));
  assert.equal((await calls(page, 'get_setup_state')).length, 2);
  assert.equal(await dialogShown(page), true, 'an incomplete Re-check keeps the dialog');

  await page.click('#setup-dismiss');
  assert.equal(await dialogShown(page), false);
  // The hidden Re-check button, clicked through the DOM: its handler really runs (a third setup
  // state is asked for and answered), and still the dialog stays closed.
  await page.$eval('#setup-recheck', (button) => button.click());
  await eventually(async () => assert.equal((await calls(page, 'get_setup_state')).length, 3));
  await settle(page);
  assert.equal(await dialogShown(page), false, 'nothing opens it again');

  const escape = await openWizard(FRESH_STATE);
  await eventually(async () => assert.equal(await dialogShown(escape), true));
  await escape.keyboard.press('Escape');
  assert.equal(await dialogShown(escape), false);

  const allClear = await openWizard({ ...READY_STATE, ready: false });
  await eventually(async () => assert.equal(await dialogShown(allClear), true));
  await setAnswer(allClear, 'get_setup_state', { value: READY_STATE });
  await allClear.click('#setup-recheck');
  await eventually(async () => assert.equal(await dialogShown(allClear), false), { timeout: 5000 });
  assert.equal(await allClear.locator('#setup-launch').isDisabled(), false);
  await allClear.evaluate(async () => (await import('/js/wizard.js')).showSetupDialog());
  await allClear.click('#setup-launch');
  assert.equal(await dialogShown(allClear), false);
  await eventually(async () => assert.equal((await calls(allClear, 'launch_eq')).length, 1));
});

test('the dialog is modal: focus moves in and stays, the page behind is inert while it shows', async () => {
  const page = await openWizard(FRESH_STATE);
  await eventually(async () => assert.equal(await dialogShown(page), true));
  assert.deepEqual(
    await page.evaluate(() => {
      const dialog = document.querySelector('#setup-modal .modal');
      return {
        role: dialog.getAttribute('role'),
        modal: dialog.getAttribute('aria-modal'),
        label: document.getElementById(dialog.getAttribute('aria-labelledby')).textContent,
        focused: document.activeElement.textContent,
      };
    }),
    { role: 'dialog', modal: 'true', label: 'First-Run Setup', focused: 'Download Whisky' },
  );
  for (let press = 0; press < 8; press += 1) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.getElementById('setup-modal').contains(document.activeElement) || document.activeElement === document.body), true);
  }
  assert.equal(await page.evaluate(() => document.querySelector('.grid').inert && document.querySelector('.launchbar').inert), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.querySelector('.grid').inert || document.querySelector('.launchbar').inert), false);
});

test('on Windows the wizard offers the client step with a folder picker', async () => {
  const state = { ...FRESH_STATE, eq_dir: 'C:\\Games\\"Skarnwold"' };
  const page = await openWizard(state, { answers: { get_platform: { value: 'windows' } } });
  await eventually(async () => assert.equal(await dialogShown(page), true));
  assert.equal(await page.evaluate(() => document.body.dataset.platform), 'windows');
  assert.deepEqual(
    (await steps(page)).map((step) => [step.key, step.number, step.state, step.text]),
    [
      ['client', '1', 'blocked', 'Already have the Skarnwold client? Paste its folder below. Otherwise download a fresh copy (~8.4 GB).'],
      ['eqhost', '2', 'blocked', 'Writes eqhost.txt so the client connects to Skarnwold.'],
    ],
  );
  assert.equal(await page.inputValue('#eqdir-input'), 'C:\\Games\\"Skarnwold"');
  await emit(page, 'setup-progress', { step: 'wine_prefix', stage: 'initializing', received: 0, total: 0, percent: 0, detail: '' });
  assert.equal(await page.locator('.step-progress:not([hidden])').count(), 0, 'an event of a step not shown is ignored');
  assert.equal(await page.getAttribute('#eqdir-input', 'placeholder'), 'C:\\Games\\Skarnwold');

  await page.fill('#eqdir-input', '   ');
  await page.click('#eqdir-use');
  await expectToast(page, 'Enter the folder that contains eqgame.exe.');

  await page.fill('#eqdir-input', '  D:\\EQ  ');
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'check_for_updates')).length, 0, 'Enter in the folder field does not launch');
  await setAnswer(page, 'set_eq_dir', { error: 'folder does not exist: D:\\EQ' });
  await page.click('#eqdir-use');
  await expectText(page, '#setup-modal .area-error[data-error-area="setup"] .area-error-text', "Couldn't use that folder: folder does not exist: D:\\EQ");
  assert.deepEqual((await calls(page, 'set_eq_dir')).map((call) => call.args), [{ path: 'D:\\EQ' }]);

  await setAnswer(page, 'set_eq_dir', { value: 'D:\\EQ' });
  await setAnswer(page, 'get_setup_state', { value: READY_STATE });
  await page.click('#eqdir-use');
  await expectToast(page, 'Game folder set. Re-checking…');
  await eventually(async () => assert.equal(await dialogShown(page), false));
});

test('on Linux the first step is the player\'s Wine, with its package, a file picker and Check again', async () => {
  const noWine = {
    ...FRESH_STATE,
    wine_installed: false,
    wine_program: '',
    wine_version: '',
    wine_problem: '',
    wine_package: 'sudo apt install wine64',
    eq_dir: '/home/traveler/.local/share/skarnwold/everquest_rof2',
  };
  const page = await openWizard(noWine, { answers: { get_platform: { value: 'linux' } } });
  await eventually(async () => assert.equal(await dialogShown(page), true));
  assert.deepEqual(
    (await steps(page)).map((step) => [step.key, step.number, step.state, step.text, step.action]),
    [
      ['wine', '1', 'pending', 'Skarnwold runs the game with Wine. Install it with the command below in a terminal, or choose your own Wine program.', 'Check again'],
      ['wine_prefix', '2', 'blocked', 'Creates a fresh 64-bit Wine environment for EverQuest in your data folder. Takes ~10 seconds.', 'Set up (disabled)'],
      ['client', '3', 'blocked', 'Already have the Skarnwold client? Paste its folder below. Otherwise download a fresh copy (~8.4 GB).', 'Download client (disabled)'],
      ['eqhost', '4', 'blocked', 'Writes eqhost.txt so the client connects to Skarnwold.', 'Set (disabled)'],
    ],
  );
  // A known package needs no download page: its command is shown whole, with Copy.
  assert.equal(await page.locator('#wine-download').count(), 0);
  assert.equal(await page.textContent('#wine-package'), 'sudo apt install wine64');
  await page.click('#wine-package-copy');
  await eventually(async () => assert.deepEqual(await page.evaluate(() => window.__shell.copied), ['sudo apt install wine64']));
  await expectToast(page, 'Command copied. Paste it into a terminal, then hit Check again.');
  // The game folder field is there as on Windows.
  assert.equal(await page.inputValue('#eqdir-input'), noWine.eq_dir);
  assert.equal(await page.getAttribute('#eqdir-input', 'placeholder'), '/home/you/Games/everquest_rof2');

  // Choose Wine…: a cancelled picker changes nothing; a chosen file goes to the back end.
  await page.click('#wine-choose');
  await eventually(async () => assert.deepEqual(await page.evaluate(() => window.__shell.pickerTitles), ['Choose your Wine program']));
  assert.equal((await calls(page, 'set_wine_program')).length, 0);
  await setAnswer(page, 'choose_file', { value: '/home/traveler/notes.txt' });
  await setAnswer(page, 'set_wine_program', { error: 'not a program: /home/traveler/notes.txt' });
  await page.click('#wine-choose');
  await expectText(page, '#setup-modal .area-error[data-error-area="setup"] .area-error-text', "Couldn't use that Wine: not a program: /home/traveler/notes.txt");

  const withWine = { ...noWine, wine_installed: true, wine_program: '/opt/wine/bin/wine', wine_version: 'wine-9.0', wine_package: '' };
  await setAnswer(page, 'choose_file', { value: '/opt/wine/bin/wine' });
  await setAnswer(page, 'set_wine_program', { value: '/opt/wine/bin/wine' });
  await setAnswer(page, 'get_setup_state', { value: withWine });
  await page.click('#wine-choose');
  await expectToast(page, 'Wine chosen. Re-checking…');
  assert.deepEqual((await calls(page, 'set_wine_program')).at(-1).args, { path: '/opt/wine/bin/wine' });
  await eventually(async () =>
    assert.deepEqual((await steps(page)).slice(0, 2).map((step) => [step.key, step.state, step.text]), [
      ['wine', 'done', '/opt/wine/bin/wine · wine-9.0'],
      ['wine_prefix', 'pending', 'Creates a fresh 64-bit Wine environment for EverQuest in your data folder. Takes ~10 seconds.'],
    ]),
  );
  // A Wine that counts can still be changed.
  assert.equal(await page.textContent('#wine-choose'), 'Choose another Wine…');
  assert.equal(await page.locator('#wine-package').count(), 0);
  await setAnswer(page, 'choose_file', { value: '/usr/bin/wine' });
  await page.click('#wine-choose');
  await eventually(async () => assert.deepEqual((await calls(page, 'set_wine_program')).at(-1).args, { path: '/usr/bin/wine' }));
});

test('on Linux without a known package the Wine step offers the download page, and Check again asks anew', async () => {
  const state = { ...FRESH_STATE, wine_installed: false, wine_program: '', wine_version: '', wine_problem: '', wine_package: '' };
  const page = await openWizard(state, { answers: { get_platform: { value: 'linux' }, open_wine_download: { value: null } } });
  await eventually(async () => assert.equal(await dialogShown(page), true));
  assert.equal(
    (await steps(page))[0].text,
    'Skarnwold runs the game with Wine. Install it from the download page, or choose your own Wine program.',
  );
  await page.click('#wine-download');
  await expectToast(page, 'Wine download page opened. Install Wine, then hit Check again.');
  assert.equal((await calls(page, 'open_wine_download')).length, 1);

  const broken = { ...state, wine_program: '/usr/bin/wine', wine_problem: '/usr/bin/wine --version: exit status 1' };
  await setAnswer(page, 'get_setup_state', { value: broken });
  const before = (await calls(page, 'get_setup_state')).length;
  await page.click('#setup-steps .step-action[data-step="wine"]');
  await expectToast(page, 'Still no working Wine. Install it, or choose your Wine program.');
  assert.equal((await calls(page, 'get_setup_state')).length, before + 1);
  assert.equal(
    (await steps(page))[0].text,
    'Wine was found but does not run: /usr/bin/wine --version: exit status 1. Choose another Wine or install it again.',
  );
});

const resume = (page) =>
  page.evaluate(() => {
    const box = document.getElementById('setup-resume');
    const progress = box.querySelector('.step-progress');
    return {
      shown: !box.hidden,
      text: document.getElementById('setup-resume-text').textContent,
      progress: progress.hidden ? null : progress.querySelector('.step-progress-label').textContent,
    };
  });

test('a setup left unfinished shows where it stands, its running step, and Continue setup', async () => {
  const page = await openWizard({ ...FRESH_STATE, whisky_installed: true, prefix_ready: true });
  await eventually(async () => assert.equal(await dialogShown(page), true));
  await page.click('#setup-steps .step-action[data-step="client"]');
  await page.keyboard.press('Escape');
  assert.equal(await dialogShown(page), false);
  assert.deepEqual(await resume(page), {
    shown: true,
    text: 'Setup: 2 of 4 steps done · now: Download EverQuest client',
    progress: 'Starting…',
  });
  await emit(page, 'setup-progress', { step: 'client', stage: 'downloading', received: 5, total: 40, percent: 13, detail: '0.05 GB / 0.34 GB' });
  assert.equal((await resume(page)).progress, 'Downloading · 13% · 5 B of 40 B');

  // Continue setup opens the dialog on the running step, whose progress is still there.
  await page.click('#setup-continue');
  assert.equal(await dialogShown(page), true);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.step), 'client');
  assert.equal(await page.locator('.step-progress[data-progress="client"] .step-progress-label').textContent(), 'Downloading · 13% · 5 B of 40 B');
  await page.keyboard.press('Escape');

  // The step ends while the dialog is closed: the page tells the next step, and Continue setup
  // opens the dialog on its action.
  await setAnswer(page, 'get_setup_state', { value: { ...READY_STATE, eqhost_set: false, ready: false } });
  await resolveCall(page, 'download_base_client', null);
  await eventually(async () =>
    assert.deepEqual(await resume(page), { shown: true, text: 'Setup: 3 of 4 steps done · next: Set login server', progress: null }),
  );
  await page.click('#setup-continue');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.setup-step')?.dataset.step), 'eqhost');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Set');

  await setAnswer(page, 'get_setup_state', { value: READY_STATE });
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal((await resume(page)).shown, false));
});

test('a failed step stays on screen, in the dialog and on the page, with Retry', async () => {
  const page = await openWizard({ ...FRESH_STATE, whisky_installed: true, prefix_ready: true });
  await page.click('#setup-steps .step-action[data-step="client"]');
  const full = 'write: not enough free space in /Games/EQ: 301 MB needed, 64 MB free';
  await rejectCall(page, 'download_base_client', full);
  const boxes = () =>
    page.$$eval('.area-error[data-error-area~="setup"]', (all) =>
      all.map((box) => (box.hidden ? null : [box.querySelector('.area-error-text').textContent, ...[...box.querySelectorAll('button')].map((b) => b.textContent)])),
    );
  await eventually(async () => assert.deepEqual(await boxes(), [[`Setup failed: ${full}`, 'Retry'], [`Setup failed: ${full}`, 'Retry']]));
  // Still there long after the toast has gone, and after a reload of the steps.
  await page.clock.runFor(10000);
  await page.click('#setup-recheck');
  await eventually(async () => assert.equal((await calls(page, 'get_setup_state')).length, 3));
  assert.deepEqual((await boxes())[0], [`Setup failed: ${full}`, 'Retry']);

  await page.click('#setup-modal .area-error button');
  assert.deepEqual(await boxes(), [null, null], 'the next attempt clears it');
  assert.equal((await calls(page, 'download_base_client')).length, 2);
});

test("the client step's bars and texts show one number, drawn together", async () => {
  const page = await openWizard({ ...FRESH_STATE, whisky_installed: true, prefix_ready: true });
  await page.click('#setup-steps .step-action[data-step="client"]');
  for (const percent of [23, 48]) {
    await emit(page, 'setup-progress', { step: 'client', stage: 'downloading', received: percent * 1000, total: 100000, percent, detail: '' });
    const expected = { drawn: percent, value: percent, text: percent };
    assert.deepEqual(await barAndText(page, '#setup-steps .step-progress[data-progress="client"] .step-bar', '#setup-steps .step-progress[data-progress="client"] .step-progress-label'), expected);
  }
  await page.keyboard.press('Escape');
  await emit(page, 'setup-progress', { step: 'client', stage: 'downloading', received: 61000, total: 100000, percent: 61, detail: '' });
  assert.deepEqual(await barAndText(page, '#setup-resume .step-bar', '#setup-resume .step-progress-label'), { drawn: 61, value: 61, text: 61 });
});

test('a resumed download starts its bar and text at what is kept', async () => {
  const page = await openWizard({ ...FRESH_STATE, whisky_installed: true, prefix_ready: true });
  await page.evaluate(async () => (await import('/js/step-progress.js')).setProgressClock(() => 0));
  const MB = 1024 * 1024;
  const area = '#setup-steps .step-progress[data-progress="client"]';
  const kept = { step: 'client', stage: 'downloading', received: 2.7 * MB, total: 6 * MB, percent: 45, detail: '2.70 MB / 6.00 MB' };
  await page.click('#setup-steps .step-action[data-step="client"]');
  await emit(page, 'setup-progress', kept);
  assert.equal(await page.textContent(`${area} .step-progress-label`), 'Downloading · 45% · 2.7 MB of 6.0 MB');
  await rejectCall(page, 'download_base_client', 'Download cancelled. What has arrived is kept; Retry continues from there.');
  await page.click('#setup-modal .area-error button');
  // From the moment it starts, and while it connects, the bar and text stand at what is kept.
  for (const event of [null, { step: 'client', stage: 'downloading', received: 0, total: 0, percent: 0, detail: 'Connecting…' }, kept]) {
    if (event) await emit(page, 'setup-progress', event);
    assert.deepEqual(await barAndText(page, `${area} .step-bar`, `${area} .step-progress-label`), { drawn: 45, value: 45, text: 45 });
  }
  assert.deepEqual(await barAndText(page, `${area} .step-bar`, `${area} .step-progress-label`), { drawn: 45, value: 45, text: 45 });
  assert.equal(await page.textContent(`${area} .step-progress-label`), 'Resuming · 45% · 2.7 MB of 6.0 MB');
});

test('a download stopped in an earlier session offers to resume, and one left running resumes by itself', async () => {
  const MB = 1024 * 1024;
  const stopped = { ...FRESH_STATE, whisky_installed: true, prefix_ready: true, client_download_kept: 2.7 * MB, client_download_total: 6 * MB };
  const page = await openWizard(stopped);
  assert.equal((await steps(page))[2].action, 'Resume (2.7 MB of 6.0 MB kept)');
  assert.equal((await calls(page, 'download_base_client')).length, 0, 'a stop the player chose waits for the player');

  const running = await openWizard({ ...stopped, client_download_was_running: true });
  await eventually(async () => assert.equal((await calls(running, 'download_base_client')).length, 1));
  // It starts where the earlier session stopped, before its first event, and its button no
  // longer offers to resume.
  const area = '#setup-steps .step-progress[data-progress="client"]';
  assert.equal((await steps(running))[2].action, 'Download client (disabled)');
  assert.equal(await running.textContent(`${area} .step-progress-label`), 'Resuming · 45% · 2.7 MB of 6.0 MB');
  assert.deepEqual(await barAndText(running, `${area} .step-bar`, `${area} .step-progress-label`), { drawn: 45, value: 45, text: 45 });
  await running.click('#setup-recheck');
  await eventually(async () => assert.equal((await calls(running, 'get_setup_state')).length, 2));
  assert.equal((await calls(running, 'download_base_client')).length, 1, 'once a session');
});
