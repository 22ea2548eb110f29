// The page interface: defines window.skarnwoldShell before the page's own scripts run. The shell
// compiles this file in (src/shell/CMakeLists.txt) and replaces the placeholder in `settings:` below
// with a JSON object of string literals, the build's settings. The page's browser tests run this
// same file over a stand-in of the message channel (page/tests/support/shell-stand-in.js).
(() => {
  'use strict';
  if (window.skarnwoldShell) return;
  const channel = window.webkit.messageHandlers.skarnwoldShell;
  // Each message carries a number of its own. The channel's own reply comes at once: a text when
  // the shell answers there and then (a refusal, or a stand-in that answers everything), or empty
  // when the answer follows later through __skarnwoldShellAnswer with the message's number. The
  // shell keeps nothing of the page's script context between the two.
  const waiting = new Map();
  let lastId = 0;
  const settle = (id, text) => {
    const entry = waiting.get(id);
    if (!entry) return;
    waiting.delete(id);
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      entry.reject('malformed reply from the launcher');
      return;
    }
    if (reply.ok) entry.resolve(reply.value);
    else entry.reject(reply.error);
  };
  Object.defineProperty(window, '__skarnwoldShellAnswer', { value: settle });
  const post = (message) =>
    new Promise((resolve, reject) => {
      lastId += 1;
      const id = lastId;
      waiting.set(id, { resolve, reject });
      channel.postMessage(JSON.stringify({ ...message, id })).then(
        (text) => {
          if (typeof text === 'string' && text !== '') settle(id, text);
        },
        (error) => {
          waiting.delete(id);
          reject(String(error));
        },
      );
    });
  const listeners = new Map();
  Object.defineProperty(window, '__skarnwoldShellDeliver', {
    value: (text) => {
      const message = JSON.parse(text);
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const handler of Array.from(handlers)) {
        try {
          handler({ event: message.event, payload: message.payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  let quitHandler = null;
  Object.defineProperty(window, '__skarnwoldShellAskQuit', {
    value: (question, title, text) => {
      if (!quitHandler) return;
      let choice;
      try {
        choice = Promise.resolve(quitHandler({ title: String(title), text: String(text) }));
      } catch (error) {
        console.error(error);
        return;
      }
      const answer = (what) =>
        post({ kind: 'quit_answer', question, answer: what }).catch(() => undefined);
      answer('shown');
      choice.then(
        (quit) => answer(quit === true ? 'quit' : 'keep'),
        () => answer('keep'),
      );
    },
  });
  const shell = {
    invoke(command, args) {
      return post({ kind: 'invoke', command: String(command), args: args == null ? {} : args });
    },
    listen(event, handler) {
      if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
      const name = String(event);
      // Each call is its own subscription, even for a handler that is already listening.
      const entry = (message) => handler(message);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(entry);
      return Promise.resolve(() => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(entry);
      });
    },
    openUrl(url) {
      return post({ kind: 'open_url', url: String(url) }).then(() => undefined);
    },
    // Shows the system's file picker; a Promise of the chosen file's path, or null when cancelled.
    chooseFile(options) {
      const title = options && options.title != null ? String(options.title) : '';
      return post({ kind: 'choose_file', title });
    },
    // Puts the text on the system clipboard, for where the page's own clipboard access is refused.
    copyText(text) {
      return post({ kind: 'copy_text', text: String(text) }).then(() => undefined);
    },
    // The page asks the quit question itself: `handler({ title, text })` shows it and returns a
    // promise of true (quit) or false (keep running). Without a handler, or when the page does
    // not take the question at once, the launcher asks with a dialog of its own.
    onQuitQuestion(handler) {
      quitHandler = typeof handler === 'function' ? handler : null;
    },
    updater: Object.freeze({
      check() {
        return post({ kind: 'update_check' }).then((update) => {
          if (update === null) return null;
          return {
            available: update.available,
            version: update.version,
            currentVersion: update.currentVersion,
            managed: update.managed === true,
            downloadAndInstall() {
              return post({ kind: 'update_install', update: update.id }).then(() => undefined);
            },
          };
        });
      },
    }),
    process: Object.freeze({
      relaunch() {
        return post({ kind: 'relaunch' }).then(() => undefined);
      },
    }),
    settings: Object.freeze(__SETTINGS__),
  };
  Object.defineProperty(window, 'skarnwoldShell', { value: Object.freeze(shell), enumerable: true });

  // The page marks its root element data-ready="true" once its start-up requests have answered.
  // The shell hears of it after the next two frames, so that whoever waits for the mark (a
  // screenshot, a measurement) sees what the page drew with the answers.
  if (typeof document !== 'undefined' && typeof MutationObserver === 'function') {
    const isReady = () => document.documentElement?.dataset.ready === 'true';
    const announce = () =>
      requestAnimationFrame(() =>
        requestAnimationFrame(() => post({ kind: 'page_ready' }).catch(() => undefined)),
      );
    const watcher = new MutationObserver(() => {
      if (!isReady()) return;
      watcher.disconnect();
      announce();
    });
    watcher.observe(document, { attributes: true, attributeFilter: ['data-ready'], subtree: true });
  }
})();
