// The Mods & Tweaks panel: switches and preset, toggle and add-on packs, downloads with progress.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  CATALOGUE,
  READY_STATE,
  calls,
  choosePreset,
  chosenPreset,
  emit,
  eventually,
  expectConsole,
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

const MB = 1024 * 1024;

async function toggles(page) {
  return page.$$eval('.toggle-list > li', (rows) =>
    rows.map((row) => {
      const checkbox = row.querySelector('input');
      const button = row.querySelector('.mod-action');
      return {
        key: row.dataset.pack,
        checked: checkbox.checked,
        enabled: !checkbox.disabled,
        button: button.hidden ? null : `${button.textContent}${button.disabled ? ' (disabled)' : ''} [${button.title}]`,
      };
    }),
  );
}

async function addons(page) {
  return page.$$eval('#addon-list > li', (rows) =>
    rows.map((row) => {
      const button = row.querySelector('.mod-action');
      return [
        row.dataset.pack,
        row.querySelector('strong').textContent,
        row.querySelector('em').textContent,
        `${button.textContent}${button.disabled ? ' (disabled)' : ''}`,
      ];
    }),
  );
}

const installed = (key, bytes) =>
  CATALOGUE.map((pack) => (pack.key === key ? { ...pack, installed: true, bytes } : pack));

test('the catalogue as shipped: pending toggles and two add-ons', async () => {
  const page = await harness.open({
    answers: { get_mod_state: { value: { old_models: true, classic_spells: false, takp_icons: true, perf_preset: 'high' } } },
  });
  await eventually(async () =>
    assert.deepEqual(await toggles(page), [
      { key: 'old_models', checked: false, enabled: false, button: 'Coming soon (disabled) [This pack is not available for download yet]' },
      { key: 'classic_spells', checked: false, enabled: false, button: 'Coming soon (disabled) [This pack is not available for download yet]' },
      { key: 'takp_icons', checked: false, enabled: false, button: 'Coming soon (disabled) [This pack is not available for download yet]' },
    ]),
  );
  assert.deepEqual(await addons(page), [
    ['swz_core', 'SWZ Quality-of-Life', 'Optional add-on', 'Download'],
    ['velmoor_ui', 'Velmoor UI', 'Optional add-on', 'Download'],
  ]);
  assert.equal(await chosenPreset(page), 'high');
  assert.equal((await calls(page, 'set_mod_state')).length, 0, 'loading saves nothing');

  // Before the client is installed a pack cannot come yet: the row says what it needs.
  const fresh = await harness.open({ answers: { get_setup_state: { value: { ...READY_STATE, client_installed: false, ready: false } } } });
  await eventually(async () =>
    assert.equal(
      (await toggles(fresh))[0].button,
      'Needs the client (disabled) [Packs go into the game folder: install the game client first]',
    ),
  );
});

test('installed packs: switches follow the saved state, add-ons show their size', async () => {
  const packs = CATALOGUE.map((pack) =>
    pack.key === 'old_models' || pack.key === 'classic_spells'
      ? { ...pack, installed: true, bytes: 1000 }
      : pack.key === 'swz_core'
        ? { ...pack, installed: true, bytes: 3 * MB }
        : pack.key === 'velmoor_ui'
          ? { ...pack, installed: true, bytes: 0, label: 'Velmoor <UI>' }
          : { ...pack, downloadable: true, url: 'https://patch.skarnwold.test/patch/mods/takp_icons.tar.gz' },
  );
  const page = await harness.open({
    answers: {
      get_mod_packs: { value: packs },
      get_mod_state: { value: { old_models: true, classic_spells: false, takp_icons: true, perf_preset: '' } },
    },
  });
  await eventually(async () =>
    assert.deepEqual(await toggles(page), [
      { key: 'old_models', checked: true, enabled: true, button: null },
      { key: 'classic_spells', checked: false, enabled: true, button: null },
      { key: 'takp_icons', checked: false, enabled: false, button: 'Download [Fetch this pack to your _mods folder]' },
    ]),
  );
  assert.deepEqual(await addons(page), [
    ['swz_core', 'SWZ Quality-of-Life', '3.0 MB on disk', 'Installed (disabled)'],
    ['velmoor_ui', 'Velmoor <UI>', ' on disk', 'Installed (disabled)'],
  ]);
  assert.equal(await chosenPreset(page), 'medium', 'an empty preset reads as medium');
});

test('an installed pack can be removed, and the panel asks for the packs and switches again', async () => {
  const packs = CATALOGUE.map((pack) => (pack.key === 'old_models' || pack.key === 'swz_core' ? { ...pack, installed: true, bytes: 3 * MB } : pack));
  const page = await harness.open({ answers: { get_mod_packs: { value: packs }, remove_mod_pack: { pending: true } } });
  const removeButtons = () => page.$$eval('.pack-remove', (buttons) => buttons.map((button) => [button.dataset.pack, button.textContent, button.getAttribute('aria-label')]));
  await eventually(async () =>
    assert.deepEqual(await removeButtons(), [
      ['old_models', 'Remove', 'Remove Classic Models'],
      ['swz_core', 'Remove', 'Remove SWZ Quality-of-Life'],
    ]),
  );
  await page.click('#addon-list .pack-remove[data-pack="swz_core"]');
  assert.equal(await page.textContent('#addon-list .pack-remove[data-pack="swz_core"]'), 'Removing…');
  assert.deepEqual((await calls(page, 'remove_mod_pack')).map((call) => call.args), [{ key: 'swz_core' }]);
  const asked = (await calls(page, 'get_mod_packs')).length;
  await setAnswer(page, 'get_mod_packs', { value: installed('old_models', 3 * MB) });
  await resolveCall(page, 'remove_mod_pack', null);
  await expectToast(page, 'Removed SWZ Quality-of-Life');
  await eventually(async () => assert.ok((await calls(page, 'get_mod_packs')).length > asked));
  await eventually(async () => assert.deepEqual(await removeButtons(), [['old_models', 'Remove', 'Remove Classic Models']]));
  assert.ok((await calls(page, 'get_mod_state')).length >= 2, 'the switches are read again');

  // A failure stays in the mods box with Retry, and the button is usable again.
  await page.click('.toggle-list .pack-remove[data-pack="old_models"]');
  await page.evaluate(() => window.__shell.reject('remove_mod_pack', 'remove pack: Permission denied'));
  await eventually(async () =>
    assert.equal(await page.textContent('.area-error[data-error-area~="mods"] .area-error-text'), 'Remove failed: remove pack: Permission denied'),
  );
  assert.equal(await page.isEnabled('.toggle-list .pack-remove[data-pack="old_models"]'), true);
});

test('every change saves the whole state; a failure keeps the choice on screen', async () => {
  const packs = CATALOGUE.map((pack) => ({ ...pack, installed: true, bytes: 10 }));
  const page = await harness.open({ answers: { get_mod_packs: { value: packs } } });
  await eventually(async () => assert.equal(await page.locator('#mod-classic-spells').isEnabled(), true));
  await page.click('.toggle-list li[data-pack="classic_spells"] .toggle');
  await expectToast(page, 'Mods saved');
  await choosePreset(page, 'low');
  await eventually(async () => assert.equal((await calls(page, 'set_mod_state')).length, 2));
  await setAnswer(page, 'set_mod_state', { error: 'link Resources: file exists' });
  await page.focus('#mod-takp-icons');
  await page.keyboard.press('Space');
  await expectConsole(page, 'save mods failed');
  assert.deepEqual(
    (await calls(page, 'set_mod_state')).map((call) => call.args),
    [
      { state: { old_models: false, classic_spells: true, takp_icons: false, perf_preset: 'medium' } },
      { state: { old_models: false, classic_spells: true, takp_icons: false, perf_preset: 'low' } },
      { state: { old_models: false, classic_spells: true, takp_icons: true, perf_preset: 'low' } },
    ],
  );
  assert.equal(await page.isChecked('#mod-takp-icons'), true);
});

test('a save that could not link every file says which, and stays until the next save', async () => {
  const packs = CATALOGUE.map((pack) => ({ ...pack, installed: true, bytes: 10 }));
  const page = await harness.open({ answers: { get_mod_packs: { value: packs } } });
  await eventually(async () => assert.equal(await page.locator('#mod-classic-spells').isEnabled(), true));
  const saved = { old_models: false, classic_spells: true, takp_icons: false, perf_preset: 'medium' };
  await setAnswer(page, 'set_mod_state', { value: { ...saved, not_linked: ['spells_us.txt', 'Resources'] } });
  await page.click('.toggle-list li[data-pack="classic_spells"] .toggle');
  const box = page.locator('.area-error[data-error-area~="mods"]');
  await eventually(async () => assert.equal(await box.isVisible(), true));
  assert.match(await box.textContent(), /already has its own spells_us\.txt, Resources\. Move or rename/);
  await setAnswer(page, 'set_mod_state', { value: saved });
  await box.getByRole('button', { name: 'Save again' }).click();
  await expectToast(page, 'Mods saved');
  assert.equal(await box.isHidden(), true);
  assert.equal((await calls(page, 'set_mod_state')).length, 2);
});

test('failed loads: the mod state says so in the mods box, the pack list changes nothing', async () => {
  const page = await harness.open({
    answers: { get_mod_state: { error: 'read launcher.json: bad JSON' }, get_mod_packs: { error: 'game folder: none' } },
  });
  await eventually(async () =>
    assert.equal(await page.locator('.area-error[data-error-area~="mods"] .area-error-text').textContent(), 'Could not read the mod switches: read launcher.json: bad JSON'),
  );
  await expectConsole(page, 'load mods failed');
  await expectConsole(page, 'mod packs failed');
  assert.deepEqual(
    (await toggles(page)).map((row) => [row.checked, row.enabled, row.button]),
    [
      [false, true, null],
      [false, true, null],
      [false, true, null],
    ],
  );
  assert.equal(await chosenPreset(page), 'medium');
  assert.equal(await page.locator('#addon-list').isVisible(), false, 'an empty add-on list is not shown');
});

test('a download shows its progress on the button, then the installed pack', async () => {
  const page = await harness.open();
  const button = page.locator('#addon-list .mod-action[data-pack="swz_core"]');
  await button.click();
  assert.equal(await button.textContent(), 'Starting…');
  assert.equal(await button.isDisabled(), true);
  assert.deepEqual((await calls(page, 'download_mod_pack')).map((call) => call.args), [{ key: 'swz_core' }]);
  const rows = [
    [{ stage: 'connecting', received: 0, total: 0, percent: 0 }, 'Connecting…'],
    [{ stage: 'downloading', received: 12 * MB, total: 0, percent: 0 }, '12 MB'],
    [{ stage: 'downloading', received: 12 * MB, total: 28.5 * MB, percent: 42 }, '42%', '12 MB of 29 MB'],
    [{ stage: 'checking', received: 1, total: 1, percent: 100 }, '42%'],
    [{ stage: 'extracting', received: 1, total: 2, percent: 50 }, 'Extracting…'],
    [{ stage: 'done', received: 3 * MB, total: 0, percent: 0 }, 'Installed'],
  ];
  for (const [payload, label, line] of rows) {
    await emit(page, 'mod-pack-progress', { key: 'swz_core', ...payload });
    assert.equal(await button.textContent(), label);
    // The pack's progress tells its total under the pack's title.
    if (line) assert.equal(await page.textContent('#addon-list li[data-pack="swz_core"] .pack-rate'), line);
  }
  await emit(page, 'mod-pack-progress', { key: 'no_such_pack', stage: 'connecting', received: 0, total: 0, percent: 0 });
  assert.equal(await page.locator('#addon-list .mod-action[data-pack="velmoor_ui"]').textContent(), 'Download');

  await setAnswer(page, 'get_mod_packs', { value: installed('swz_core', 3 * MB) });
  await resolveCall(page, 'download_mod_pack', { ...CATALOGUE[3], installed: true, bytes: 3 * MB });
  await expectToast(page, 'Installed SWZ Quality-of-Life');
  await eventually(async () =>
    assert.deepEqual((await addons(page))[0], ['swz_core', 'SWZ Quality-of-Life', '3.0 MB on disk', 'Installed (disabled)']),
  );
});

test('a failed download gives the button back', async () => {
  const page = await harness.open();
  const button = page.locator('#addon-list .mod-action[data-pack="velmoor_ui"]');
  await button.click();
  await emit(page, 'mod-pack-progress', { key: 'velmoor_ui', stage: 'downloading', received: MB, total: 2 * MB, percent: 50 });
  await rejectCall(page, 'download_mod_pack', 'mod pack download: HTTP 404');
  await eventually(async () => assert.equal(await button.textContent(), 'Download'));
  assert.equal(await button.isEnabled(), true);
});

test('a pack whose download stopped offers to resume what it kept', async () => {
  const packs = CATALOGUE.map((pack) =>
    pack.key === 'velmoor_ui' ? { ...pack, download_kept: 2.7 * MB, download_total: 6 * MB } : pack,
  );
  const page = await harness.open({ answers: { get_mod_packs: { value: packs } } });
  await eventually(async () =>
    assert.deepEqual((await addons(page)).map((row) => row[3]), ['Download', 'Resume (2.7 MB of 6.0 MB kept)']),
  );
  await page.locator('#addon-list .mod-action[data-pack="velmoor_ui"]').click();
  assert.deepEqual((await calls(page, 'download_mod_pack')).map((call) => call.args), [{ key: 'velmoor_ui' }]);
});

test('an installed pack that the server changed offers its update with the bytes it moves', async () => {
  const packs = CATALOGUE.map((pack) =>
    pack.key === 'old_models'
      ? { ...pack, installed: true, bytes: 1000, update_offered: true, update_bytes: 400 * 1024 }
      : pack.key === 'velmoor_ui'
        ? { ...pack, installed: true, bytes: 6 * MB, update_offered: true, update_bytes: 1.5 * MB }
        : pack.key === 'swz_core'
          ? { ...pack, installed: true, bytes: 3 * MB }
          : pack,
  );
  const page = await harness.open({ answers: { get_mod_packs: { value: packs } } });
  await eventually(async () =>
    assert.deepEqual(await addons(page), [
      ['swz_core', 'SWZ Quality-of-Life', '3.0 MB on disk', 'Installed (disabled)'],
      ['velmoor_ui', 'Velmoor UI', '6.0 MB on disk', 'Update (1.5 MB)'],
    ]),
  );
  assert.deepEqual((await toggles(page))[0], {
    key: 'old_models',
    checked: false,
    enabled: true,
    button: 'Update (400.0 KB) [Fetch the changes of the newer version of this pack]',
  });
  await page.locator('#addon-list .mod-action[data-pack="velmoor_ui"]').click();
  assert.deepEqual((await calls(page, 'download_mod_pack')).map((call) => call.args), [{ key: 'velmoor_ui' }]);
  await emit(page, 'mod-pack-progress', { key: 'velmoor_ui', stage: 'downloading', received: 0.5 * MB, total: 1.5 * MB, percent: 33 });
  assert.equal(await page.locator('#addon-list .mod-action[data-pack="velmoor_ui"]').textContent(), '33%');

  await setAnswer(page, 'get_mod_packs', { value: installed('velmoor_ui', 6 * MB) });
  await resolveCall(page, 'download_mod_pack', { ...CATALOGUE[4], installed: true, bytes: 6 * MB });
  await eventually(async () =>
    assert.deepEqual((await addons(page))[1], ['velmoor_ui', 'Velmoor UI', '6.0 MB on disk', 'Installed (disabled)']),
  );
});

test('a rebuilt add-on list never offers a second download of a running pack', async () => {
  const page = await harness.open();
  await page.click('#addon-list .mod-action[data-pack="swz_core"]');
  await page.click('#addon-list .mod-action[data-pack="velmoor_ui"]');
  await emit(page, 'mod-pack-progress', { key: 'velmoor_ui', stage: 'downloading', received: 5 * MB, total: 10 * MB, percent: 50 });

  // swz_core finishes first; the list is rebuilt while velmoor_ui still downloads.
  await setAnswer(page, 'get_mod_packs', { value: installed('swz_core', MB) });
  await resolveCall(page, 'download_mod_pack', null);
  await eventually(async () => assert.equal((await addons(page))[0][3], 'Installed (disabled)'));
  const velmoor = page.locator('#addon-list .mod-action[data-pack="velmoor_ui"]');
  assert.equal(await velmoor.textContent(), '50%');
  assert.equal(await velmoor.isDisabled(), true);
  await emit(page, 'mod-pack-progress', { key: 'velmoor_ui', stage: 'extracting', received: 1, total: 2, percent: 50 });
  assert.equal(await velmoor.textContent(), 'Extracting…');

  await rejectCall(page, 'download_mod_pack', 'extract: disk full');
  assert.equal(await velmoor.textContent(), 'Download');
  assert.equal(await velmoor.isEnabled(), true);
  assert.equal((await calls(page, 'download_mod_pack')).length, 2);
});
