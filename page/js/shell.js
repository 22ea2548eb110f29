// The page's only road to the back end: window.skarnwoldShell, defined by the launcher's shell
// before this script runs. Each helper here tests for the part it
// uses, so that the page still opens, and says what failed, when a part is missing.

function shell() {
  return window.skarnwoldShell;
}

// The commands that are long work, as the shell counts them for its quit question: while one runs,
// closing the window asks first.
const LONG_WORK = new Set(['download_base_client', 'download_mod_pack', 'apply_updates', 'setup_wine_prefix']);
let longWorkRunning = 0;
const longWorkEndHandlers = new Set();

// Counts a piece of long work (a long command, the launcher update's install) until its promise
// settles; returns the same promise.
export function trackLongWork(promise) {
  longWorkRunning += 1;
  const ended = () => {
    longWorkRunning -= 1;
    if (longWorkRunning === 0) for (const handler of longWorkEndHandlers) handler();
  };
  promise.then(ended, ended);
  return promise;
}

export function isLongWorkRunning() {
  return longWorkRunning > 0;
}

// Calls `handler` each time the last piece of long work ends.
export function onLongWorkEnded(handler) {
  longWorkEndHandlers.add(handler);
}

// Calls a back-end command. Resolves with the answer's JSON value; rejects with the error text.
export function invoke(command, args = {}) {
  const bridge = shell();
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject('the launcher shell is not available');
  }
  let answer;
  try {
    answer = Promise.resolve(bridge.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
  return LONG_WORK.has(command) ? trackLongWork(answer) : answer;
}

// The text of a failed call, as the player sees it after a prefix such as "Setup failed: ".
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function canListen() {
  return typeof shell()?.listen === 'function';
}

// Listens to a progress event. Resolves with a function that stops listening, or with null when
// the shell offers no event listener. After the stop function has run, the handler is never
// called again, even for an event that the shell delivers late.
export async function listen(event, handler) {
  if (!canListen()) return null;
  let active = true;
  const stopShell = await shell().listen(event, (message) => {
    if (active) handler(message ?? {});
  });
  return () => {
    active = false;
    if (typeof stopShell === 'function') {
      try {
        const stopped = stopShell();
        if (stopped && typeof stopped.catch === 'function') stopped.catch(() => {});
      } catch {
        // The listener is already inactive on our side; a failure of the shell's stop changes nothing.
      }
    }
  };
}

// Opens an address in the player's browser through the shell's URL opener; without one, in a new
// browser window. The launcher's own window never navigates away from the page.
export function openExternal(url) {
  const opener = shell()?.openUrl;
  if (typeof opener === 'function') {
    try {
      Promise.resolve(opener.call(shell(), url)).catch((error) => console.error('open url failed', error));
    } catch (error) {
      console.error('open url failed', error);
    }
    return;
  }
  window.open(url, '_blank', 'noopener');
}

// Asks the player for a file with the system's file picker. Resolves with its path, or null when
// the player cancelled; rejects when the shell has no picker.
export function chooseFile(options = {}) {
  const picker = shell()?.chooseFile;
  if (typeof picker !== 'function') return Promise.reject('the launcher shell has no file picker');
  try {
    return Promise.resolve(picker.call(shell(), options));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function updater() {
  const candidate = shell()?.updater;
  return candidate && typeof candidate.check === 'function' ? candidate : null;
}

export function relaunchProcess() {
  const candidate = shell()?.process;
  return candidate && typeof candidate.relaunch === 'function' ? () => candidate.relaunch() : null;
}

// The build-time settings that the page shows (login server, site and Discord addresses).
export function settings() {
  return shell()?.settings ?? {};
}

// Puts a text on the clipboard: through the shell, which reaches the system clipboard whatever
// the web view allows, and otherwise through the page's own clipboard access (which needs a fresh
// click, often gone by the time a text is ready). Resolves with whether either took the text.
export async function copyToClipboard(text) {
  const copyText = shell()?.copyText;
  if (typeof copyText === 'function') {
    try {
      await copyText.call(shell(), text);
      return true;
    } catch (error) {
      console.error('copy through the shell failed', error);
    }
  }
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
