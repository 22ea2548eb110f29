// The page interface: defines window.skarnwoldShell before the page's own scripts run. The shell
// compiles this file in (src/shell/CMakeLists.txt) and replaces the placeholder in `settings:` below
// with a JSON object of string literals, the build's settings. The page's browser tests run this
// same file over a stand-in of the message channel (page/tests/support/shell-stand-in.js).
(() => {
  'use strict';
  if (window.skarnwoldShell) return;
  const channel = window.webkit.messageHandlers.skarnwoldShell;
  const post = (message) =>
    channel.postMessage(JSON.stringify(message)).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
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
              return post({ kind: 'update_install', id: update.id }).then(() => undefined);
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
