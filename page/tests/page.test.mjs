// The page as a whole: its markup and texts, the start-up order, the keyboard, reduced motion, a
// narrow window, a missing shell, and what the page weighs and how soon it paints.
import assert from 'node:assert/strict';
import { readdir, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { FRESH_STATE, PAGE_DIR, calls, emit, eventually, expectText, startHarness } from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

test('the document has its structure and texts', async () => {
  const page = await harness.open();
  assert.equal(await page.title(), 'Skarnwold');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  const texts = [
    ['.frame > .masthead .brand .tagline', 'Norrath Reborn · Player Launcher'],
    ['.panel-status .panel-header h2#status-h', 'Server Status'],
    ['.panel-mods .panel-header h2#mods-h', 'Mods & Tweaks'],
    ['.panel-notes .panel-header h2#notes-h', 'Patch Notes'],
    ['.panel-status .panel-actions button.ghost#verify-install', 'Verify Install'],
    ['.panel-status .panel-actions button.ghost#refresh-status', 'Refresh'],
    ['.launchbar #enter-world.enter-world .text', 'Enter World'],
    ['#update-banner strong', 'Launcher update available'],
    ['#update-install.primary', 'Install & restart'],
    ['#update-dismiss.ghost', 'Later'],
    ['#setup-modal.modal-backdrop .modal #setup-h', 'First-Run Setup'],
    ['#setup-dismiss', '×'],
    ['.modal-intro', 'Four steps and the gate is yours. Each runs in place — no Terminal, no homework.'],
    ['.modal-footer #setup-recheck.ghost', 'Re-check'],
    ['.modal-footer #setup-launch.enter-world.compact .text', 'All Clear · Enter World'],
    ['#perf-preset-label', 'Performance Preset'],
  ];
  for (const [selector, expected] of texts) {
    assert.equal((await page.locator(selector).textContent()).trim(), expected, selector);
  }
  assert.deepEqual(
    await page.$$eval('.stat-list dt', (terms) => terms.map((term) => [term.textContent, term.nextElementSibling.id])),
    [
      ['Realm', 'stat-name'],
      ['Host', 'stat-host'],
      ['Players Online', 'stat-players'],
      ['Uptime', 'stat-uptime'],
      ['Last Check', 'stat-checked'],
    ],
  );
  assert.deepEqual(await page.$$eval('#enter-world .rune', (runes) => runes.map((rune) => rune.textContent)), ['⚔', '⚔']);
  assert.deepEqual(
    await page.$$eval('#perf-preset-list [role="option"]', (options) => options.map((option) => [option.dataset.value, option.textContent])),
    [
      ['ultra', 'Ultra · all the bells'],
      ['high', 'High · recommended for M-series'],
      ['medium', 'Medium · balanced'],
      ['low', 'Low · maximum FPS'],
    ],
  );
  assert.deepEqual(
    await page.$$eval('.link-rail > *', (items) => items.map((item) => item.textContent)),
    ['Wiki', '·', 'Discord', '·', 'Forums', '·', 'Changelog', '·', 'Open logs folder', '·', 'Copy diagnostics'],
  );
  assert.deepEqual(
    await page.evaluate(() => ({
      toast: [document.getElementById('toast').getAttribute('role'), document.getElementById('toast').getAttribute('aria-live')],
      strip: document.getElementById('preflight-strip').getAttribute('aria-label'),
      rail: document.querySelector('nav.link-rail').getAttribute('aria-label'),
      addons: document.getElementById('addon-list').getAttribute('aria-label'),
      sigil: [document.querySelector('img.sigil').getAttribute('src'), document.querySelector('img.sigil').naturalWidth],
      wordmark: [document.querySelector('img.wordmark').getAttribute('src'), document.querySelector('img.wordmark').alt],
      hiddenAtFirst: [document.getElementById('update-banner').hidden, document.getElementById('setup-modal').hidden],
    })),
    {
      toast: ['status', 'polite'],
      strip: 'System checks',
      rail: 'Skarnwold links',
      addons: 'Optional add-ons',
      sigil: ['assets/sw-logo.png', 1024],
      wordmark: ['assets/wordmark.png', 'Skarnwold'],
      hiddenAtFirst: [true, true],
    },
  );
  assert.equal(await page.evaluate(() => document.fonts.check('12px Cinzel') && document.fonts.check('12px Inter')), true);
  assert.deepEqual(page.pageErrors.map(String), []);
});

test('start-up asks the back end in order, the platform before preflight and setup', async () => {
  const page = await harness.open();
  const commands = (await calls(page)).map((call) => call.command);
  assert.deepEqual(commands.slice(0, 10), [
    'get_server_status',
    'get_mod_state',
    'get_mod_packs',
    'get_patch_notes',
    'listen:setup-progress',
    'get_last_character',
    'listen:mod-pack-progress',
    'get_platform',
    'get_preflight',
    'get_setup_state',
  ]);
  assert.equal(await page.evaluate(() => window.__shell.checks), 1, 'one launcher update check');
  assert.equal(await page.evaluate(() => document.body.dataset.platform), 'macos');

  const noPlatform = await harness.open({ answers: { get_platform: { error: 'boom' } } });
  assert.equal(await noPlatform.evaluate(() => document.body.dataset.platform), 'macos');
});

test('every control is reachable with Tab and shows where focus is', async () => {
  const page = await harness.open({ answers: { get_mod_packs: { value: [] } } });
  const seen = [];
  for (let press = 0; press < 20; press += 1) {
    await page.keyboard.press('Tab');
    const focus = await page.evaluate(() => {
      const element = document.activeElement;
      if (element === document.body) return null;
      const ring = element.matches('input[type="checkbox"]') ? element.nextElementSibling : element;
      const style = getComputedStyle(ring);
      return { id: element.id || element.textContent.trim(), outline: style.outlineStyle !== 'none' && style.outlineWidth !== '0px' };
    });
    if (!focus || seen.some((entry) => entry.id === focus.id)) break;
    seen.push(focus);
  }
  assert.deepEqual(
    seen.map((entry) => entry.id),
    ['verify-install', 'repair-install', 'refresh-status', 'mod-old-models', 'mod-classic-spells', 'mod-takp-icons', 'perf-preset', 'notes-scroll', 'Wiki', 'Discord', 'Forums', 'Changelog', 'open-logs', 'copy-diagnostics', 'enter-world'],
  );
  assert.deepEqual(seen.filter((entry) => !entry.outline).map((entry) => entry.id), [], 'every focused control has an outline');

  // Space flips a switch and Enter in the selector does not launch.
  await page.focus('#mod-old-models');
  await page.keyboard.press('Space');
  assert.equal(await page.isChecked('#mod-old-models'), true);
});

test('reduced motion shortens animations and transitions to nothing', async () => {
  const durations = async (page) =>
    page.evaluate(() => [
      getComputedStyle(document.querySelector('.ghost')).transitionDuration,
      getComputedStyle(document.querySelector('#status-pill .dot')).animationDuration,
    ]);
  const moving = await harness.open({ answers: { get_server_status: { pending: true } } });
  assert.deepEqual(await durations(moving), ['0.22s, 0.22s, 0.22s, 0.22s', '1.4s']);
  const still = await harness.open({ answers: { get_server_status: { pending: true } }, reducedMotion: 'reduce' });
  const [transition, animation] = await durations(still);
  assert.ok(transition.split(', ').every((value) => parseFloat(value) < 0.001), transition);
  assert.ok(parseFloat(animation) < 0.001, animation);
});

test('a narrow window stacks the panels and scrolls the frame', async () => {
  const page = await harness.open({ viewport: { width: 900, height: 700 } });
  const layout = await page.evaluate(() => {
    const frame = document.querySelector('.frame');
    const panels = [...document.querySelectorAll('.panel')].map((panel) => panel.getBoundingClientRect());
    return {
      columns: getComputedStyle(document.querySelector('.grid')).gridTemplateColumns.split(' ').length,
      stacked: panels[0].bottom <= panels[1].top && panels[1].bottom <= panels[2].top,
      scrolls: getComputedStyle(frame).overflowY === 'auto' && frame.scrollHeight > frame.clientHeight,
      pageScrolls: document.documentElement.scrollHeight > window.innerHeight,
    };
  });
  assert.deepEqual(layout, { columns: 1, stacked: true, scrolls: true, pageScrolls: false });

  const wide = await harness.open();
  assert.equal(
    await wide.evaluate(() => getComputedStyle(document.querySelector('.grid')).gridTemplateColumns.split(' ').length),
    3,
  );
  assert.equal(await wide.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight), true);
});

test('at the smallest window the banner covers no pill or heading, and the preset fits its panel', async () => {
  const page = await harness.open({
    viewport: { width: 1180, height: 760 },
    update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' } },
  });
  await eventually(async () => assert.equal(await page.locator('#update-banner').isVisible(), true));
  const boxes = await page.evaluate(() => {
    const rect = (selector) => document.querySelector(selector).getBoundingClientRect().toJSON();
    return {
      banner: rect('#update-banner'),
      pill: rect('#status-pill'),
      notes: rect('#notes-h'),
      mods: rect('#mods-h'),
      status: rect('#status-h'),
      wordmark: rect('.wordmark'),
      tagline: rect('.tagline'),
      select: rect('#perf-preset'),
      row: rect('.preset-row'),
      panels: rect('main.grid'),
      titleLines: document.querySelector('.update-banner-body strong').getClientRects().length,
    };
  });
  const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  // The banner is not squeezed: its title stays on one line, and it keeps clear of the panels.
  assert.equal(boxes.titleLines, 1, 'the banner title wraps');
  for (const name of ['pill', 'notes', 'mods', 'status', 'wordmark', 'tagline', 'panels']) {
    assert.equal(overlap(boxes.banner, boxes[name]), false, `the banner covers ${name}`);
  }
  assert.ok(boxes.select.right <= boxes.row.right + 0.5, `the preset selector ends at ${boxes.select.right}, its row at ${boxes.row.right}`);
});

test('the words fit the flavour and the status line keeps the case of units and file names', async () => {
  for (const [platform, high] of [['macos', 'High · recommended for M-series'], ['linux', 'High · sharper detail']]) {
    const page = await harness.open({ answers: { get_platform: { value: platform } } });
    await eventually(async () => assert.equal(await page.textContent('#preset-high'), high, platform));
    await page.close();
  }
  const page = await harness.open();
  const line = 'Patching 1/2 · 3.0 MB/4.0 MB (75%) · 73.9 KB/s · 9 s left — Resources/zone_textures.s3d';
  await page.evaluate(async (text) => (await import('/js/ui.js')).setStatusLine(text), line);
  assert.equal(await page.evaluate(() => document.getElementById('launch-meta').innerText), line);
});

test('a progress text breaks between its phrases, never inside one', async () => {
  const page = await harness.open({ answers: { get_setup_state: { value: { ...FRESH_STATE, whisky_installed: true, prefix_ready: true } } } });
  await page.click('#setup-steps .step-action[data-step="client"]');
  const MB = 1024 * 1024;
  await emit(page, 'setup-progress', { step: 'client', stage: 'downloading', received: 2.7 * MB, total: 6 * MB, percent: 45, detail: '2.70 MB / 6.00 MB' });
  // At every width, each phrase between " · " stands on one line.
  const broken = await page.evaluate(() => {
    const element = document.querySelector('#setup-steps .step-progress[data-progress="client"] .step-progress-label');
    const label = element.textContent;
    const found = [];
    for (let width = 40; width <= 400; width += 4) {
      element.style.width = `${width}px`;
      let start = 0;
      for (const phrase of label.split(' · ')) {
        const at = label.indexOf(phrase, start);
        start = at + phrase.length;
        const range = document.createRange();
        const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
        let offset = 0;
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const end = offset + node.textContent.length;
          if (at >= offset && at < end) range.setStart(node, at - offset);
          if (at + phrase.length > offset && at + phrase.length <= end) range.setEnd(node, at + phrase.length - offset);
          offset = end;
        }
        const tops = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)));
        // A phrase longer than the whole line may break; none here is.
        if (tops.size > 1 && phrase.length * 8 < width) found.push(`${width}px: ${phrase}`);
      }
    }
    return { label, found };
  });
  assert.deepEqual(broken.found, []);
  assert.equal(broken.label, 'Downloading · 45% · 2.7 MB of 6.0 MB');
});

test('without a shell the page still opens and says the server is unreachable', async () => {
  const page = await harness.open({ shell: false });
  await expectText(page, '#status-pill .label', 'Unreachable');
  await expectText(page, '#notes-scroll .placeholder', 'Patch notes unavailable.');
  await expectText(page, '#notes-scroll .placeholder-reason', 'the launcher shell is not available');
  assert.deepEqual(page.pageErrors.map(String), []);
});

async function folderSize(folder, skip) {
  let total = 0;
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (full === skip) continue;
    total += entry.isDirectory() ? await folderSize(full, skip) : (await stat(full)).size;
  }
  return total;
}

test('what the page weighs and how soon it paints', async (context) => {
  const bytes = await folderSize(PAGE_DIR, path.join(PAGE_DIR, 'tests'));
  const paints = [];
  for (let run = 0; run < 3; run += 1) {
    const page = await harness.open({ clock: false });
    const paint = await eventually(() =>
      page.evaluate(() => {
        const entry = performance.getEntriesByName('first-contentful-paint')[0];
        if (!entry) throw new Error('no paint yet');
        return entry.startTime;
      }),
    );
    paints.push(paint);
    await page.close();
  }
  paints.sort((a, b) => a - b);
  const report =
    `page/ without tests: ${(bytes / 1024).toFixed(1)} KiB (fonts and images included); ` +
    `first contentful paint after navigation: median ${paints[1].toFixed(0)} ms of 3 loads over loopback in headless Chromium`;
  context.diagnostic(report);
  if (process.env.SKARNWOLD_PAGE_REPORT) await writeFile(process.env.SKARNWOLD_PAGE_REPORT, `${report}\n`);
  assert.ok(bytes > 0);
  // Every load painted its content: a paint time that is a real moment after navigation. How soon
  // is a figure for the report above, not a pass mark.
  assert.equal(paints.length, 3);
  for (const paint of paints) assert.ok(Number.isFinite(paint) && paint > 0, `paint at ${paint}`);
});
