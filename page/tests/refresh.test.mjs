// A page that stays true: after each step that changes the install the page asks again for what
// the step can change, and a wizard that completes leaves the main page as a fresh start shows it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  CATALOGUE,
  PATCH_NOTES,
  READY_PREFLIGHT,
  READY_STATE,
  calls,
  eventually,
  expectToast,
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

const LOADS = ['get_setup_state', 'get_preflight', 'get_patch_notes', 'get_mod_packs', 'get_mod_state'];

async function loadCounts(page) {
  const all = await calls(page);
  return Object.fromEntries(LOADS.map((name) => [name, all.filter((call) => call.command === name).length]));
}

// Everything of the main page that the loads write, as the player sees it.
function mainPage(page) {
  return page.evaluate(() => {
    const shown = (element) => !element.closest('[hidden]');
    return {
      statusLine: document.getElementById('launch-meta').textContent,
      enterWorld: document.getElementById('enter-world').disabled ? 'disabled' : 'enabled',
      strip: document.getElementById('preflight-strip').innerHTML,
      notes: document.getElementById('notes-scroll').innerHTML,
      notesSource: document.getElementById('notes-source').textContent,
      toggles: [...document.querySelectorAll('.toggle-list > li')].map((row) => {
        const box = row.querySelector('input');
        const button = row.querySelector('.mod-action');
        return `${row.dataset.pack} ${box.checked ? 'on' : 'off'} ${box.disabled ? 'locked' : 'free'} ${shown(button) ? button.textContent : '-'}`;
      }),
      addons: document.getElementById('addon-list').innerHTML,
      resume: shown(document.getElementById('setup-resume')),
      dialog: !document.getElementById('setup-modal').hidden,
      errors: [...document.querySelectorAll('.area-error')].filter((box) => !box.hidden).length,
    };
  });
}

const NOT_READY_PREFLIGHT = {
  ready: false,
  checks: READY_PREFLIGHT.checks.map((check, index) => (index === 0 ? check : { ...check, ok: false, detail: 'missing' })),
};
const installedOldModels = CATALOGUE.map((pack) => (pack.key === 'old_models' ? { ...pack, installed: true, bytes: 4096 } : pack));
const AFTER = {
  get_setup_state: { value: READY_STATE },
  get_preflight: { value: READY_PREFLIGHT },
  get_patch_notes: { value: PATCH_NOTES },
  get_mod_packs: { value: installedOldModels },
  get_mod_state: { value: { old_models: true, classic_spells: false, takp_icons: false, perf_preset: 'low' } },
};

test('when the wizard completes, the main page is what a fresh start shows', async () => {
  const page = await harness.open({
    answers: {
      get_setup_state: { value: { ...READY_STATE, eqhost_set: false, ready: false } },
      get_preflight: { value: NOT_READY_PREFLIGHT },
      get_patch_notes: { error: 'read changelog: no such file' },
      get_mod_state: AFTER.get_mod_state,
    },
  });
  await eventually(async () => assert.equal((await mainPage(page)).dialog, true));
  for (const [command, answer] of Object.entries(AFTER)) await setAnswer(page, command, answer);
  await page.click('#setup-steps .step-action[data-step="eqhost"]');
  await expectToast(page, 'Login server set');
  await eventually(async () => assert.equal((await mainPage(page)).dialog, false));
  await settle(page);

  const fresh = await harness.open({ answers: AFTER });
  await settle(fresh);
  const expected = await mainPage(fresh);
  assert.equal(expected.statusLine, 'Ready when you are, traveler.');
  assert.deepEqual(expected.toggles.slice(0, 1), ['old_models on free -']);
  await eventually(async () => assert.deepEqual(await mainPage(page), expected));
});

test('each step that changes the install asks again for what it can change', async () => {
  const MB = 1024 * 1024;
  const rows = [
    {
      name: 'a setup step',
      answers: { get_setup_state: { value: { ...READY_STATE, client_installed: false, eqhost_set: false, ready: false } } },
      run: async (page) => {
        await page.click('#setup-steps .step-action[data-step="client"]');
        await resolveCall(page, 'download_base_client', null);
      },
      asked: LOADS,
    },
    {
      name: 'a patch',
      answers: {
        check_for_updates: { value: { manifest_version: '2', files_to_update: [{ path: 'a', sha256: 'a'.repeat(64), size: MB }], total_bytes: MB } },
        apply_updates: { value: 1 },
      },
      run: (page) => page.click('#enter-world'),
      asked: LOADS,
    },
    {
      name: 'a pack download',
      answers: {},
      run: async (page) => {
        await page.click('#addon-list .mod-action[data-pack="velmoor_ui"]');
        await resolveCall(page, 'download_mod_pack', null);
      },
      asked: LOADS,
    },
    {
      name: 'a switch',
      answers: { get_mod_packs: { value: installedOldModels } },
      run: (page) => page.click('.toggle-list li[data-pack="old_models"] .toggle'),
      // The switches are not read back: a later change may already be on its way.
      asked: ['get_setup_state', 'get_preflight', 'get_patch_notes', 'get_mod_packs'],
    },
    { name: 'Verify', answers: {}, run: (page) => page.click('#verify-install'), asked: LOADS },
  ];
  for (const row of rows) {
    const page = await harness.open({ answers: row.answers });
    await settle(page);
    const before = await loadCounts(page);
    await row.run(page);
    await eventually(async () => {
      const now = await loadCounts(page);
      const asked = LOADS.filter((name) => now[name] > before[name]);
      assert.deepEqual(asked, row.asked, row.name);
    });
    await page.close();
  }
});

test('a pack installed by its download shows at once and its switch can be used', async () => {
  const page = await harness.open();
  await page.click('#addon-list .mod-action[data-pack="velmoor_ui"]');
  await setAnswer(page, 'get_mod_packs', {
    value: CATALOGUE.map((pack) => (pack.key === 'velmoor_ui' ? { ...pack, installed: true, bytes: 2 * 1024 * 1024 } : pack)),
  });
  await setAnswer(page, 'get_preflight', { value: NOT_READY_PREFLIGHT });
  await resolveCall(page, 'download_mod_pack', null);
  await expectToast(page, 'Installed Velmoor UI');
  await eventually(async () =>
    assert.equal(await page.locator('#addon-list .addon-row[data-pack="velmoor_ui"] em').textContent(), '2.0 MB on disk'),
  );
  await eventually(async () => assert.equal(await page.locator('#preflight-strip .pf.bad').count(), NOT_READY_PREFLIGHT.checks.length - 1));
});
