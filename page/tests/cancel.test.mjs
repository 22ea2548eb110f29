// Cancel of long work (the client download, a pack download, a patch) and Repair: each Cancel asks
// the back end to stop its area, the stopped command's text stays with Retry, and Retry runs the
// command again (the back end resumes it). Repair reads every file, then fetches what differs.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  FRESH_STATE,
  READY_STATE,
  calls,
  choosePreset,
  emit,
  eventually,
  expectText,
  expectToast,
  rejectCall,
  resolveCall,
  setAnswer,
  startHarness,
} from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

const DOWNLOAD_CANCELLED = 'Download cancelled. What has arrived is kept; Retry continues from there.';
const PATCH_CANCELLED = 'Patching cancelled. Files already updated are kept; Retry continues from there.';

const errorBoxes = (page, area) =>
  page.$$eval(`.area-error[data-error-area~="${area}"]`, (all) =>
    all.map((box) =>
      box.hidden ? null : [box.querySelector('.area-error-text').textContent, ...[...box.querySelectorAll('button')].map((b) => b.textContent)],
    ),
  );

const cancelCalls = async (page) => (await calls(page, 'cancel_work')).map((call) => call.args);

const visibleCancels = (page, selector) =>
  page.$$eval(selector, (buttons) => buttons.filter((button) => !button.closest('[hidden]')).map((button) => button.textContent));

test('the client download stops from the dialog or the main page, and Retry resumes it', async () => {
  const page = await harness.open({
    answers: {
      get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true, prefix_ready: true } },
      get_preflight: { value: { ready: false, checks: [] } },
      cancel_work: { value: null },
    },
  });
  await page.click('#setup-steps .step-action[data-step="client"]');
  const dialogCancel = '.step-progress[data-progress="client"] .step-cancel';
  const pageCancel = '#setup-resume .step-cancel';
  assert.deepEqual(await visibleCancels(page, dialogCancel), ['Cancel'], 'Cancel while it starts');
  await emit(page, 'setup-progress', { step: 'client', stage: 'downloading', received: 5, total: 40, percent: 13, detail: '0.05 GB / 0.34 GB' });
  assert.deepEqual(await visibleCancels(page, dialogCancel), ['Cancel'], 'and while it downloads');

  // The dialog closed, the progress on the main page has its own Cancel.
  await page.keyboard.press('Escape');
  assert.deepEqual(await visibleCancels(page, pageCancel), ['Cancel']);
  await page.click(pageCancel);
  assert.deepEqual(await cancelCalls(page), [{ work: 'client' }]);
  assert.deepEqual(await visibleCancels(page, pageCancel), ['Cancelling…']);
  await page.click('#setup-continue');
  assert.equal(await page.locator(dialogCancel).isDisabled(), true, 'one press sends one stop');
  await page.keyboard.press('Escape');

  await rejectCall(page, 'download_base_client', DOWNLOAD_CANCELLED);
  await eventually(async () => assert.deepEqual(await errorBoxes(page, 'setup'), [[DOWNLOAD_CANCELLED, 'Retry'], [DOWNLOAD_CANCELLED, 'Retry']]));
  assert.deepEqual(await visibleCancels(page, `${dialogCancel}, ${pageCancel}`), []);
  assert.equal(page.consoleMessages.some((message) => message.text.startsWith('download_base_client failed')), false, 'a stop is no failure');

  // Retry runs the download again; unpacking cannot be stopped, so Cancel goes when it begins.
  await page.click('#setup-resume .area-error button');
  assert.equal((await calls(page, 'download_base_client')).length, 2);
  assert.deepEqual(await errorBoxes(page, 'setup'), [null, null]);
  assert.deepEqual(await visibleCancels(page, pageCancel), ['Cancel']);
  await emit(page, 'setup-progress', { step: 'client', stage: 'extracting', received: 3, total: 32, percent: 9, detail: '3 / 32 files' });
  assert.deepEqual(await visibleCancels(page, `${dialogCancel}, ${pageCancel}`), []);
  await setAnswer(page, 'get_setup_state', { value: { ...READY_STATE, eqhost_set: false, ready: false } });
  await resolveCall(page, 'download_base_client', null);
  await expectToast(page, 'EverQuest client installed');
});

test('a pack download stops from its row, and Retry resumes it', async () => {
  const page = await harness.open({ answers: { cancel_work: { value: null } } });
  await page.click('#addon-list .mod-action[data-pack="swz_core"]');
  const cancel = '#addon-list .pack-cancel[data-pack="swz_core"]';
  await eventually(async () => assert.deepEqual(await visibleCancels(page, cancel), ['Cancel']));
  await emit(page, 'mod-pack-progress', { key: 'swz_core', stage: 'downloading', received: 1048576, total: 4194304, percent: 25 });
  // A reload of the pack list (another pack's switch, say) keeps the Cancel of the running one.
  await choosePreset(page, 'low');
  await eventually(async () => assert.equal((await calls(page, 'get_mod_packs')).length, 2));
  await eventually(async () => assert.deepEqual(await visibleCancels(page, cancel), ['Cancel']));

  await page.click(cancel);
  assert.deepEqual(await cancelCalls(page), [{ work: 'packs', key: 'swz_core' }]);
  await rejectCall(page, 'download_mod_pack', DOWNLOAD_CANCELLED);
  await eventually(async () => assert.deepEqual(await errorBoxes(page, 'mods'), [[`SWZ Quality-of-Life: ${DOWNLOAD_CANCELLED}`, 'Retry']]));
  assert.deepEqual(await visibleCancels(page, '.pack-cancel'), []);
  await expectText(page, '#addon-list .mod-action[data-pack="swz_core"]', 'Download');

  await page.click('.area-error[data-error-area~="mods"] button');
  assert.equal((await calls(page, 'download_mod_pack')).length, 2);
  await emit(page, 'mod-pack-progress', { key: 'swz_core', stage: 'extracting', received: 0, total: 0, percent: 0 });
  assert.deepEqual(await visibleCancels(page, cancel), [], 'unpacking is not stopped');
});

const TWO_FILES = {
  manifest_version: '2026.03.2',
  files_to_update: [
    { path: 'eqgame.exe', sha256: 'a'.repeat(64), size: 3 * 1024 * 1024 },
    { path: 'Resources/spells_us.txt', sha256: 'b'.repeat(64), size: 1024 * 1024 },
  ],
  total_bytes: 4 * 1024 * 1024,
};

test('a patch stops with Cancel and offers Retry and Play anyway, never launching on its own', async () => {
  const page = await harness.open({
    answers: { check_for_updates: { value: TWO_FILES }, apply_updates: { pending: true }, cancel_work: { value: null } },
  });
  assert.equal(await page.locator('#patch-work').isVisible(), false);
  await page.click('#enter-world');
  await eventually(async () => assert.equal(await page.locator('#patch-work').isVisible(), true));
  await emit(page, 'patch-progress', {
    stage: 'downloading',
    current_file: 'eqgame.exe',
    files_done: 0,
    files_total: 2,
    bytes_done: 1024 * 1024,
    bytes_total: 4 * 1024 * 1024,
  });
  assert.equal(await page.getAttribute('#patch-work .step-bar', 'aria-valuenow'), '25');
  await page.click('#patch-cancel');
  assert.deepEqual(await cancelCalls(page), [{ work: 'patch' }]);
  assert.equal(await page.locator('#patch-cancel').textContent(), 'Cancelling…');
  await rejectCall(page, 'apply_updates', PATCH_CANCELLED);
  await expectText(page, '#launch-meta', 'Patching cancelled.');
  assert.deepEqual(await errorBoxes(page, 'launch'), [[PATCH_CANCELLED, 'Retry', 'Play anyway']]);
  assert.equal(await page.locator('#patch-work').isVisible(), false);
  assert.equal((await calls(page, 'launch_eq')).length, 0);

  // Retry patches again (the back end resumes the stopped file) and then launches.
  await setAnswer(page, 'apply_updates', { value: 2 });
  await page.click('.area-error[data-error-area~="launch"] button');
  await eventually(async () => assert.equal((await calls(page, 'launch_eq')).length, 1));
  assert.equal((await calls(page, 'apply_updates')).length, 2);
});

test('Repair reads every file, fetches what differs with progress, and the page refreshes', async () => {
  const page = await harness.open({
    answers: { check_for_updates: { pending: true }, apply_updates: { pending: true }, cancel_work: { value: null } },
  });
  const loads = async () => (await calls(page, 'get_setup_state')).length;
  const before = await loads();
  await page.click('#repair-install');
  assert.deepEqual((await calls(page, 'check_for_updates')).map((call) => call.args), [{ full: true }]);
  await expectText(page, '#launch-meta', 'Repair: reading every client file…');
  assert.equal(await page.locator('#repair-install').isDisabled(), true);
  assert.equal(await page.locator('#enter-world').isDisabled(), true, 'no launch while the files are repaired');
  assert.equal(await page.locator('#patch-work').isVisible(), true, 'Cancel from the start');
  await resolveCall(page, 'check_for_updates', TWO_FILES);
  await expectText(page, '#launch-meta', 'Repair: 2 files to fetch again — 4.0 MB…');
  await eventually(async () => assert.equal((await calls(page, 'apply_updates')).length, 1));
  await emit(page, 'patch-progress', {
    stage: 'downloading',
    current_file: 'Resources/spells_us.txt',
    files_done: 1,
    files_total: 2,
    bytes_done: 3 * 1024 * 1024,
    bytes_total: 4 * 1024 * 1024,
  });
  assert.equal(await page.getAttribute('#patch-work .step-bar', 'aria-valuenow'), '75');
  // A Repair says so in its line: it is not the patch before a launch.
  assert.match(await page.textContent('#launch-meta'), /^Repairing 1\/2 · 3\.0 MB\/4\.0 MB \(75%\)/);
  await resolveCall(page, 'apply_updates', 2);
  await expectToast(page, 'Repaired 2 files');
  await expectText(page, '#launch-meta', 'Repair complete — 2 files fetched again.');
  await eventually(async () => assert.equal(await loads(), before + 1, 'the page asks again for the install'));
  assert.equal(await page.locator('#repair-install').isDisabled(), false);
  assert.equal(await page.locator('#enter-world').isDisabled(), false);
  assert.equal(await page.locator('#patch-work').isVisible(), false);
});

test('Repair stops during its check, stays with Retry, and finds an intact install', async () => {
  const page = await harness.open({
    answers: { check_for_updates: { pending: true }, cancel_work: { value: null } },
  });
  await page.click('#repair-install');
  await page.click('#patch-cancel');
  assert.deepEqual(await cancelCalls(page), [{ work: 'patch' }]);
  await rejectCall(page, 'check_for_updates', PATCH_CANCELLED);
  await eventually(async () => assert.deepEqual(await errorBoxes(page, 'repair'), [[PATCH_CANCELLED, 'Retry']]));
  // The player's own stop is a note in the failure's place, not drawn as a failure.
  const colours = await page.$eval('.area-error[data-error-area~="repair"]', (box) => getComputedStyle(box).color);
  assert.notEqual(colours, 'rgb(233, 181, 140)', 'drawn in the failure colour');
  assert.equal((await calls(page, 'apply_updates')).length, 0);

  await setAnswer(page, 'check_for_updates', { value: { manifest_version: '2026.03.1', files_to_update: [], total_bytes: 0 } });
  await page.click('.area-error[data-error-area~="repair"] button');
  assert.deepEqual(await errorBoxes(page, 'repair'), [null]);
  await expectToast(page, 'Repair: every client file is intact');
  assert.deepEqual((await calls(page, 'check_for_updates')).map((call) => call.args), [{ full: true }, { full: true }]);
  assert.equal((await calls(page, 'apply_updates')).length, 0);
});
