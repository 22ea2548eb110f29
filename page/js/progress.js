// What the progress displays share: the wait before a download tries again, counted down, and the
// elapsed time of work that cannot say how far it is.
//
// The three progress events ("patch-progress", "setup-progress", "mod-pack-progress") may carry the
// stage "waiting" with retry_in_ms (the wait), attempt (the attempt that comes after it) and reason
// (what ended the last one, in the player's words). The display then counts the wait down until
// the next ordinary event of that download takes its place again.

// "7 s", "1 min 05 s", "1 h 02 min".
export function formatElapsed(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  if (total < 60) return `${total} s`;
  if (total < 3600) return `${Math.floor(total / 60)} min ${String(total % 60).padStart(2, '0')} s`;
  return `${Math.floor(total / 3600)} h ${String(Math.floor((total % 3600) / 60)).padStart(2, '0')} min`;
}

// "Connection lost · retrying in 8 s (attempt 3)"; "retrying now" once the wait is over.
export function waitingText(reason, secondsLeft, attempt) {
  const when = secondsLeft > 0 ? `retrying in ${secondsLeft} s` : 'retrying now';
  const which = Number(attempt) > 0 ? ` (attempt ${attempt})` : '';
  return `${reason || 'Waiting'} · ${when}${which}`;
}

// A countdown for one download's waits. start(payload) shows the wait's text at once and again at
// each whole second; stop() ends it (the next ordinary event, the end of the download). The time is
// the page's own clock (Date.now), which the browser tests drive.
export function createCountdown(show) {
  let timer = null;
  let deadline = 0;
  let payload = null;

  function tick() {
    const left = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
    show(waitingText(payload.reason, left, payload.attempt));
    if (left <= 0) {
      timer = null;
      return;
    }
    // The next whole second of the wait, so that the text steps once a second and ends on time.
    const untilNext = deadline - Date.now() - (left - 1) * 1000;
    timer = setTimeout(tick, Math.max(1, untilNext));
  }

  return {
    start(event) {
      clearTimeout(timer);
      payload = event;
      deadline = Date.now() + Math.max(0, Number(event.retry_in_ms) || 0);
      tick();
    },
    stop() {
      clearTimeout(timer);
      timer = null;
      payload = null;
    },
    get active() {
      return payload !== null;
    },
  };
}
