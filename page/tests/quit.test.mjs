// The quit question in the page's own dialog, and the notice after a launcher that closed
// unexpectedly.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, startHarness } from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

const answers = (page) => page.evaluate(() => window.__shell.quitAnswers);
const focused = (page) => page.evaluate(() => document.activeElement?.id ?? null);

test('the quit question shows in the page, Escape keeps running and focus returns', async () => {
  const page = await harness.open();
  await page.focus('#refresh-status');
  const text = 'A pack download is in progress. What has arrived so far is kept for next time.';
  await page.evaluate((question) => window.__shell.askQuit(1, question), text);
  await eventually(async () => assert.equal(await page.isVisible('#quit-modal'), true));
  assert.equal(await page.textContent('#quit-h'), 'Quit while work is running?');
  assert.equal(await page.textContent('#quit-text'), text);
  // The shell hears at once that the page asks, so that it shows no dialog of its own.
  assert.deepEqual(await answers(page), [{ question: 1, answer: 'shown' }]);
  assert.equal(await focused(page), 'quit-keep');
  // The rest of the page is out of reach while the question shows.
  assert.equal(await page.evaluate(() => document.querySelector('main.grid').inert), true);

  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await page.isVisible('#quit-modal'), false));
  await eventually(async () => assert.deepEqual((await answers(page)).at(-1), { question: 1, answer: 'keep' }));
  assert.equal(await focused(page), 'refresh-status');
  assert.equal(await page.evaluate(() => document.querySelector('main.grid').inert), false);

  // Asked again while it shows, the newer question replaces the older one, which counts as kept.
  await page.evaluate((question) => window.__shell.askQuit(2, question), text);
  await page.evaluate((question) => window.__shell.askQuit(3, question), text);
  await eventually(async () => assert.equal(await page.isVisible('#quit-modal'), true));
  await page.click('#quit-confirm');
  await eventually(async () => assert.deepEqual((await answers(page)).at(-1), { question: 3, answer: 'quit' }));
  const byQuestion = (a, b) => a.question - b.question || a.answer.localeCompare(b.answer);
  assert.deepEqual(
    (await answers(page)).slice(2).sort(byQuestion),
    [
      { question: 2, answer: 'keep' },
      { question: 2, answer: 'shown' },
      { question: 3, answer: 'quit' },
      { question: 3, answer: 'shown' },
    ],
  );
});

test('a launcher that closed unexpectedly last time is told at start, with Copy diagnostics', async () => {
  const page = await harness.open({
    answers: {
      get_previous_session: {
        value: { crashed: true, note: '2026-12-16T07:00:00.000Z launcher crash: the session that started at this time ended with the signal SIGSEGV' },
      },
      get_diagnostics: { value: { version: '0.4.0', platform: 'Linux', last_errors: [] } },
    },
  });
  await eventually(async () => assert.equal(await page.isVisible('#help-modal'), true));
  assert.equal(await page.textContent('#help-h'), 'The launcher closed unexpectedly last time');
  await page.click('#help-copy-diagnostics');
  await eventually(async () => assert.equal(await page.isVisible('#diagnostics-modal'), true));
  await eventually(async () => assert.equal((await page.evaluate(() => window.__shell.copied)).length, 1));
  assert.match((await page.evaluate(() => window.__shell.copied))[0], /^Skarnwold Launcher 0\.4\.0\n/);

  // A clean last session says nothing.
  const clean = await harness.open({ answers: { get_previous_session: { value: { crashed: false, note: null } } } });
  assert.equal(await clean.isVisible('#help-modal'), false);
});
