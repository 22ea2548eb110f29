// Runs in the fixture program's window: exercises window.skarnwoldShell against the fixture's
// commands and reports each outcome through the `report` command, one JSON line each.
const shell = window.skarnwoldShell;

async function report(name, value) {
  await shell.invoke('report', { line: JSON.stringify({ name, value }) });
}

async function outcome(promise) {
  try {
    return { resolved: await promise };
  } catch (error) {
    return { rejected: error };
  }
}

// Resolves once `holds()` is true, polling; rejects loudly when it never becomes true (run() then
// reports a page-error, which fails the test).
async function waitUntil(holds, what) {
  const deadline = Date.now() + 60_000;
  while (!holds()) {
    if (Date.now() > deadline) throw new Error(`never happened: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

async function run() {
  const mode = await shell.invoke('fixture_mode');
  if (mode === 'idle') return;
  if (mode === 'soak') {
    await soak(await shell.invoke('soak_rounds'));
    return;
  }
  if (mode === 'long-work' || mode === 'long-work-page-asks') {
    if (mode === 'long-work-page-asks') {
      // The page takes the quit question: it keeps running the first time and quits the second.
      let asked = 0;
      shell.onQuitQuestion(async (question) => {
        asked += 1;
        await report('quit-question', { ...question, asked });
        return asked >= 2;
      });
    }
    // Left running: the window must ask before it closes.
    shell.invoke('download_mod_pack', { key: 'classic_models' });
    await shell.invoke('report', { line: 'started' });
    return;
  }

  await report('shape', {
    invoke: typeof shell.invoke,
    listen: typeof shell.listen,
    openUrl: typeof shell.openUrl,
    check: typeof shell.updater.check,
    relaunch: typeof shell.process.relaunch,
    settings: shell.settings,
  });

  await report('echo', await outcome(shell.invoke('echo', { value: { a: [1, 'ü', null] } })));
  await report('failure', await outcome(shell.invoke('fail', { text: 'disk full: "x"' })));
  await report('unknown', await outcome(shell.invoke('Get_platform')));

  // Script text in an answer and in an event stays text.
  window.hijacked = false;
  const script = await outcome(shell.invoke('script_text'));
  await report('script-answer', { answer: script, hijacked: window.hijacked });

  // A second listener that stays is the control: once it heard the fourth event, the stopped
  // listener would have heard it too, had stopping failed.
  const heard = [];
  const control = [];
  const stop = await shell.listen('fixture-event', (event) => heard.push(event));
  await shell.listen('fixture-event', (event) => control.push(event));
  await shell.invoke('emit', { count: 3 });
  await waitUntil(() => heard.length >= 3, 'three events heard');
  stop();
  await shell.invoke('emit', { count: 1 });
  await waitUntil(() => control.length >= 4, 'the fourth event heard by the listener that stayed');
  await report('events', { heard, control: control.length, hijacked: window.hijacked });

  const index = await (await fetch('/index.html')).text();
  const unknown = await fetch('/assets/no-such-image.png');
  const folder = await (await fetch('/sub')).text();
  await report('paths', {
    unknownIsIndex: (await unknown.text()) === index,
    unknownType: unknown.headers.get('content-type'),
    folder: folder.includes('folder index'),
  });

  await report('open-url', {
    web: await outcome(shell.openUrl('https://outside.invalid/forums')),
    file: await outcome(shell.openUrl('file:///etc/passwd')),
  });
  document.getElementById('outside-link').click();

  // A frame from another address never loads. A sandboxed frame of the page's own address has an
  // origin of its own: it does load (the control), tries the bridge itself and must be refused.
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const foreign = document.createElement('iframe');
  foreign.src =
    'data:text/html,<script>window.webkit.messageHandlers.skarnwoldShell.postMessage(' +
    'JSON.stringify({kind:"invoke",command:"report",args:{line:"data frame reached the bridge"}}))</script>';
  document.body.appendChild(foreign);
  const fromFrame = {};
  window.addEventListener('message', (event) => Object.assign(fromFrame, JSON.parse(event.data)));
  const sandboxed = document.createElement('iframe');
  sandboxed.sandbox = 'allow-scripts';
  sandboxed.src = '/frame.html';
  document.body.appendChild(sandboxed);
  await waitUntil(() => 'answer' in fromFrame, 'the sandboxed frame told what the bridge answered');
  await report('frame', fromFrame);

  location.href = 'https://outside.invalid/elsewhere';
  await pause(500);
  await report('still-here', location.href);

  // The self-update: offered, installed and relaunched when the test serves a release. After a
  // failed install the program would relaunch into itself, and again, so it does not relaunch.
  const update = await outcome(shell.updater.check());
  await report('update-check', update);
  if (update.resolved) {
    const installed = await outcome(update.resolved.downloadAndInstall());
    await report('update-install', installed);
    if (!('rejected' in installed)) {
      await report('relaunch', await outcome(shell.process.relaunch()));
    }
    return;
  }

  // Left pending on purpose: closing the window must not wait for it.
  shell.invoke('hang');
  await shell.invoke('report', { line: 'done' });
}

// Makes enough garbage in the page that its collector runs. (This engine's build refuses the
// option that would give the page a call to collect at once.)
function makeGarbage() {
  let kept = 0;
  for (let index = 0; index < 200_000; ++index) {
    const waste = { index, text: `garbage ${index}`, list: [index, index + 1] };
    kept += waste.list.length;
  }
  return kept;
}

// Rounds of many bridge calls and progress events, with a slow answer pending across each round
// and garbage made in the page between rounds; every other round ends with the window idle
// for longer than the engine keeps an unused script context (about ten seconds). Each round is
// checked whole: every answer its own, every event once and in order.
async function soak(rounds) {
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const calls = 2500;
  const events = 1500;
  let heard = [];
  await shell.listen('fixture-progress', (event) => heard.push(event.payload.received));
  for (let round = 0; round < rounds; ++round) {
    const slow = shell.invoke('delay', { ms: 4000, value: { round, text: 'ü\u2028"' } });
    let wrong = 0;
    for (let start = 0; start < calls; start += 50) {
      const batch = [];
      for (let index = start; index < start + 50; ++index) {
        const value = { round, index, text: `call ${index} · ü` };
        batch.push(
          shell.invoke('echo', { value }).then((answer) => {
            if (JSON.stringify(answer) !== JSON.stringify(value)) ++wrong;
          }),
        );
      }
      await Promise.all(batch);
    }
    heard = [];
    const sent = await shell.invoke('progress', { count: events });
    await waitUntil(() => heard.length >= sent, 'every progress event heard');
    const inOrder = heard.every((received, index) => received === index + 1);
    const slowAnswer = await slow;
    makeGarbage();
    await report('soak-round', {
      round,
      wrong,
      events: heard.length,
      inOrder,
      slow: slowAnswer.round === round && slowAnswer.text === 'ü\u2028"',
    });
    if (round % 2 === 1) await pause(12_000);
    makeGarbage();
  }
  await shell.invoke('report', { line: 'soak-done' });
}

run().catch((error) => report('page-error', String(error)));
