// The page's dialogs in one stack: the wizard, the quit question, the notice after a crash, the
// logs folder's failure and the diagnostics each work over any other. The top one is live and holds
// the focus, the ones below are inert, and closing it gives the focus back to where it was.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { READY_STATE, callModule, eventually, expectText, resolveCall, setAnswer, settle, startHarness } from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

// Each dialog: how a test opens it, its backdrop, and the button that closes it.
const DIALOGS = {
  wizard: {
    backdrop: '#setup-modal',
    close: '#setup-dismiss',
    open: (page) => callModule(page, 'wizard.js', 'showSetupDialog'),
  },
  quit: {
    backdrop: '#quit-modal',
    close: '#quit-confirm',
    open: (page) => page.evaluate(() => window.__shell.askQuit(7, 'The client download is in progress.')),
  },
  crash: {
    backdrop: '#help-modal',
    close: '#help-close',
    open: async (page) => {
      await setAnswer(page, 'get_previous_session', { value: { crashed: true, note: 'launcher crash' } });
      await callModule(page, 'help.js', 'showPreviousCrash');
    },
  },
  logs: {
    backdrop: '#help-modal',
    close: '#help-copy-path',
    open: async (page) => {
      await setAnswer(page, 'open_logs_folder', { error: 'Could not open the logs folder: xdg-open is missing.' });
      await callModule(page, 'help.js', 'openLogsFolder');
    },
  },
  diagnostics: {
    backdrop: '#diagnostics-modal',
    close: '#diagnostics-close',
    open: (page) => callModule(page, 'diagnostics.js', 'copyDiagnostics'),
  },
};

async function openPage() {
  const page = await harness.open({
    answers: {
      get_previous_session: { value: { crashed: false, note: null } },
      get_diagnostics: { value: { version: '0.4.0', platform: 'linux', data_folder: '/home/you/.local/share/skarnwold', logs_folder: '/home/you/.local/state/skarnwold', last_errors: [] } },
    },
  });
  // The page asks about the last session once it stands; a test that makes that answer a crash
  // must do so after, or the page's own notice would open over the test's dialogs.
  await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.dataset.ready), 'true'));
  await eventually(async () => assert.ok((await page.evaluate(() => window.__shell.commands())).includes('get_previous_session')));
  await settle(page);
  return page;
}

// Where the focus is, and whether each backdrop is shown and out of reach.
function look(page) {
  return page.evaluate(
    (backdrops) => ({
      focused: document.activeElement?.id || document.activeElement?.tagName,
      focusIn: backdrops.find((selector) => document.querySelector(selector).contains(document.activeElement)) ?? null,
      shown: backdrops.filter((selector) => !document.querySelector(selector).hidden),
      inert: backdrops.filter((selector) => {
        const backdrop = document.querySelector(selector);
        return !backdrop.hidden && backdrop.closest('[inert]') !== null;
      }),
      pageInert: document.querySelector('main.grid').closest('[inert]') !== null,
    }),
    [...new Set(Object.values(DIALOGS).map((dialog) => dialog.backdrop))],
  );
}

const PAIRS = Object.keys(DIALOGS).flatMap((below) =>
  Object.keys(DIALOGS)
    .filter((above) => DIALOGS[above].backdrop !== DIALOGS[below].backdrop)
    .map((above) => [below, above]),
);

for (const [below, above] of PAIRS) {
  test(`${above} over ${below}: the top one answers, then focus goes back`, async () => {
    const page = await openPage();
    const lower = DIALOGS[below];
    const upper = DIALOGS[above];
    await lower.open(page);
    await eventually(async () => assert.equal((await look(page)).focusIn, lower.backdrop));
    const focusedBelow = (await look(page)).focused;

    await upper.open(page);
    await eventually(async () => assert.equal((await look(page)).focusIn, upper.backdrop));
    let now = await look(page);
    assert.deepEqual(now.shown.sort(), [lower.backdrop, upper.backdrop].sort());
    assert.deepEqual(now.inert, [lower.backdrop]);
    assert.equal(now.pageInert, true);
    // Tab goes round inside the top dialog.
    for (let press = 0; press < 6; press += 1) {
      await page.keyboard.press('Tab');
      assert.equal((await look(page)).focusIn, upper.backdrop);
    }

    // A real click reaches the top dialog's button (on an inert one it would time out).
    await page.click(upper.close);
    if (above === 'quit') {
      await eventually(async () =>
        assert.deepEqual((await page.evaluate(() => window.__shell.quitAnswers)).at(-1), { question: 7, answer: 'quit' }),
      );
    }
    if (above === 'logs') await page.keyboard.press('Escape');
    await eventually(async () => assert.deepEqual((await look(page)).shown, [lower.backdrop]));
    now = await look(page);
    assert.deepEqual(now.inert, []);
    assert.equal(now.focused, focusedBelow);

    // And the one below is live again.
    await page.click(lower.close);
    if (below === 'logs') await page.keyboard.press('Escape');
    await eventually(async () => assert.deepEqual((await look(page)).shown, []));
    assert.equal((await look(page)).pageInert, false);
  });
}

test('Escape closes only the top dialog', async () => {
  const page = await openPage();
  await DIALOGS.wizard.open(page);
  await DIALOGS.diagnostics.open(page);
  await DIALOGS.quit.open(page);
  await eventually(async () => assert.equal((await look(page)).focusIn, '#quit-modal'));
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal((await look(page)).focusIn, '#diagnostics-modal'));
  assert.deepEqual((await page.evaluate(() => window.__shell.quitAnswers)).at(-1), { question: 7, answer: 'keep' });
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal((await look(page)).focusIn, '#setup-modal'));
  await page.keyboard.press('Escape');
  await eventually(async () => assert.deepEqual((await look(page)).shown, []));
});

test('Copy diagnostics in the crash notice over the wizard copies, and the wizard comes back', async () => {
  const page = await openPage();
  await DIALOGS.wizard.open(page);
  await DIALOGS.crash.open(page);
  await page.click('#help-copy-diagnostics');
  await eventually(async () => assert.equal((await page.evaluate(() => window.__shell.copied)).length, 1));
  assert.match((await page.evaluate(() => window.__shell.copied))[0], /^Skarnwold Launcher 0\.4\.0\n/);
  await eventually(async () => assert.equal((await look(page)).focusIn, '#diagnostics-modal'));
  assert.deepEqual((await look(page)).inert, ['#setup-modal']);
  await page.click('#diagnostics-close');
  await eventually(async () => assert.equal((await look(page)).focusIn, '#setup-modal'));
});

test('the quit question says so when the work ends while it shows', async () => {
  const page = await harness.open({
    answers: { get_setup_state: { value: { ...READY_STATE, client_installed: false, eqhost_set: false, ready: false } } },
  });
  await eventually(async () => assert.equal((await look(page)).focusIn, '#setup-modal'));
  await page.click('#setup-steps .step-action[data-step="client"]');
  await DIALOGS.quit.open(page);
  await eventually(async () => assert.equal((await look(page)).focusIn, '#quit-modal'));
  assert.equal(await page.textContent('#quit-h'), 'Quit while work is running?');

  await resolveCall(page, 'download_base_client', null);
  await expectText(page, '#quit-h', 'The work has ended');
  assert.equal(await page.textContent('#quit-text'), 'Nothing runs now: quitting loses nothing.');
  assert.equal(await page.textContent('#quit-keep'), 'Stay');
  await page.click('#quit-confirm');
  await eventually(async () =>
    assert.deepEqual((await page.evaluate(() => window.__shell.quitAnswers)).at(-1), { question: 7, answer: 'quit' }),
  );

  // The next question reads as the shell asks it again.
  await DIALOGS.quit.open(page);
  await expectText(page, '#quit-h', 'Quit while work is running?');
  assert.equal(await page.textContent('#quit-keep'), 'Keep running');
});
