// The first seconds and the look of the page: nothing claims the game can start before the setup
// state is known, what cannot be used looks so, every button is drawn by the page, and the page
// says it is ready only once its opening animations have ended.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { CATALOGUE, FRESH_STATE, READY_STATE, eventually, resolveCall, startHarness } from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

test('until the setup state is known nothing says Ready and Enter World stays unlit', async () => {
  // The checks answer first, and say the install is ready; the setup state keeps the page waiting.
  const page = await harness.open({ answers: { get_setup_state: { pending: true } } });
  const now = () =>
    page.evaluate(() => ({ line: document.getElementById('launch-meta').textContent, unlit: document.getElementById('enter-world').disabled }));
  assert.deepEqual(await now(), { line: 'Checking your install…', unlit: true });
  await resolveCall(page, 'get_setup_state', READY_STATE);
  await eventually(async () => assert.deepEqual(await now(), { line: 'Ready when you are, traveler.', unlit: false }));

  // A setup state that cannot be read says so, and Enter World follows the checks.
  const failed = await harness.open({ answers: { get_setup_state: { error: 'read setup: permission denied' } } });
  await eventually(async () =>
    assert.deepEqual(
      await failed.evaluate(() => [document.getElementById('launch-meta').textContent, document.getElementById('enter-world').disabled]),
      ['Could not read the setup state. Re-check, or try Enter World.', false],
    ),
  );
});

// Whether a button is drawn lit: a glow around it or behind its text.
const lit = (page, selector) =>
  page.$eval(selector, (button) => {
    const style = getComputedStyle(button);
    return style.textShadow !== 'none' || /rgba\(232, 176, 72/.test(style.boxShadow);
  });

test('what cannot be used looks so: All Clear before setup is done, and Coming soon', async () => {
  const page = await harness.open({ answers: { get_setup_state: { value: FRESH_STATE } } });
  await eventually(async () => assert.equal(await page.locator('#setup-modal').isVisible(), true));
  assert.equal(await page.locator('#setup-launch').isDisabled(), true);
  assert.equal(await lit(page, '#setup-launch'), false, 'a disabled All Clear has no glow');
  assert.equal(await lit(page, '#enter-world'), false, 'nor has a disabled Enter World');

  const ready = await harness.open();
  assert.equal(await lit(ready, '#enter-world'), true, 'a live Enter World glows');
  // The shipped catalogue has three packs that cannot be fetched yet and two that can.
  assert.ok(CATALOGUE.some((pack) => !pack.downloadable) && CATALOGUE.some((pack) => pack.downloadable));
  const looks = await ready.evaluate(() => {
    const look = (button) => {
      const style = getComputedStyle(button);
      return [style.borderTopStyle, style.backgroundImage === 'none', style.textTransform].join(' ');
    };
    return {
      soon: [...document.querySelectorAll('.mod-action')].filter((b) => !b.hidden && b.textContent === 'Coming soon').map(look),
      download: [...document.querySelectorAll('.mod-action')].filter((b) => !b.hidden && b.textContent === 'Download').map(look),
    };
  });
  assert.equal(looks.soon.length, 3);
  assert.equal(looks.download.length, 2);
  for (const soon of looks.soon) assert.notEqual(soon, looks.download[0], 'Coming soon is not drawn like Download');
});

test('every button is drawn by the page, in every state the page reaches', async () => {
  const unstyled = (page) =>
    page.$$eval('button', (buttons) =>
      buttons
        .filter((button) => button.getClientRects().length > 0)
        .filter((button) => {
          const style = getComputedStyle(button);
          // The page's buttons all have a gradient face, or (a note in a button's place) a dashed
          // edge; the browser's own button has neither.
          return style.backgroundImage === 'none' && style.borderTopStyle !== 'dashed';
        })
        .map((button) => button.id || button.textContent.trim()),
    );
  const main = await harness.open({ update: { value: { available: true, version: '0.4.1', currentVersion: '0.4.0' } } });
  await eventually(async () => assert.equal(await main.locator('#update-banner').isVisible(), true));
  assert.deepEqual(await unstyled(main), []);
  const wizard = await harness.open({ answers: { get_setup_state: { value: FRESH_STATE } } });
  await eventually(async () => assert.equal(await wizard.locator('#setup-modal').isVisible(), true));
  assert.deepEqual(await unstyled(wizard), []);
});

test('the page says it is ready only after its opening animations have ended', async () => {
  const page = await harness.open({
    answers: { get_setup_state: { value: FRESH_STATE } },
    clock: false,
    waitForStartup: false,
    init: `new MutationObserver(() => {
      if (document.documentElement.dataset.ready !== 'true' || window.__runningAtReady !== undefined) return;
      window.__runningAtReady = document.getAnimations()
        .filter((animation) => Number.isFinite(animation.effect.getComputedTiming().endTime) && animation.playState === 'running')
        .map((animation) => animation.animationName || animation.constructor.name);
    }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-ready'] });`,
  });
  await eventually(async () => assert.notEqual(await page.evaluate(() => window.__runningAtReady), undefined));
  assert.deepEqual(await page.evaluate(() => window.__runningAtReady), []);
  assert.equal(await page.locator('#setup-modal').isVisible(), true);
});
