// The test's stand-in for window.skarnwoldShell, installed in the page before its script runs
// (page.addInitScript). It has the shape of the real shell object, records every call, and
// answers each command by a rule that the test chose:
//   { value: V }            resolve with a copy of V
//   { error: "text" }       reject with the text
//   { pending: true }       stay pending until the test calls __shell.resolve / __shell.reject
//   { sequence: [r1, r2] }  one rule per call, the last one repeated
// A command with no rule is rejected as the real shell rejects an unknown command.
// window.__shell is the test's handle: calls, answers, emit(), resolve(), reject(), and the records
// of the URL opener, the updater and the relaunch.
// eslint-disable-next-line no-unused-vars
function installShellStandIn(config) {
  const answers = config.answers || {};
  const pending = {};
  const listeners = {};
  const sequenceIndex = {};
  const record = {
    calls: [],
    opened: [],
    relaunches: 0,
    installs: 0,
    checks: 0,
  };

  function ruleFor(command) {
    const rule = answers[command];
    if (rule && Array.isArray(rule.sequence)) {
      const index = Math.min(sequenceIndex[command] || 0, rule.sequence.length - 1);
      sequenceIndex[command] = (sequenceIndex[command] || 0) + 1;
      return rule.sequence[index];
    }
    return rule;
  }

  function settle(rule, command) {
    if (!rule) return Promise.reject(`command ${command} not found`);
    if ('error' in rule) return Promise.reject(rule.error);
    if (rule.pending) {
      return new Promise((resolve, reject) => {
        (pending[command] = pending[command] || []).push({ resolve, reject });
      });
    }
    return Promise.resolve(rule.value === undefined ? null : JSON.parse(JSON.stringify(rule.value)));
  }

  const handle = {
    ...record,
    answers,
    emit(event, payload) {
      for (const handler of (listeners[event] || []).slice()) handler({ event, payload });
    },
    listenerCount(event) {
      return (listeners[event] || []).length;
    },
    pendingCount(command) {
      return (pending[command] || []).length;
    },
    resolve(command, value) {
      const waiter = (pending[command] || []).shift();
      if (!waiter) throw new Error(`no pending call of ${command}`);
      waiter.resolve(value === undefined ? null : value);
    },
    reject(command, error) {
      const waiter = (pending[command] || []).shift();
      if (!waiter) throw new Error(`no pending call of ${command}`);
      waiter.reject(error);
    },
    commands() {
      return handle.calls.map((call) => call.command);
    },
  };
  window.__shell = handle;

  const shell = {
    invoke(command, args) {
      handle.calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      return settle(ruleFor(command), command);
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      handle.calls.push({ command: `listen:${event}`, args: null });
      return Promise.resolve(() => {
        listeners[event] = (listeners[event] || []).filter((candidate) => candidate !== handler);
      });
    },
    openUrl(url) {
      handle.opened.push(url);
      return config.openUrlError ? Promise.reject(config.openUrlError) : Promise.resolve();
    },
    updater: {
      check() {
        handle.checks += 1;
        const update = config.update;
        if (!update) return Promise.resolve(null);
        if ('error' in update) return Promise.reject(update.error);
        const answer = {
          ...update.value,
          downloadAndInstall() {
            handle.installs += 1;
            if (update.install === 'pending') {
              return new Promise((resolve, reject) => {
                (pending.downloadAndInstall = pending.downloadAndInstall || []).push({ resolve, reject });
              });
            }
            return update.install && update.install.error ? Promise.reject(update.install.error) : Promise.resolve();
          },
        };
        return Promise.resolve(answer);
      },
    },
    process: {
      relaunch() {
        handle.relaunches += 1;
        return config.relaunchError ? Promise.reject(config.relaunchError) : Promise.resolve();
      },
    },
    settings: config.settings,
  };
  for (const missing of config.without || []) {
    const [owner, member] = missing.includes('.') ? missing.split('.') : [null, missing];
    if (owner) delete shell[owner][member];
    else delete shell[member];
  }
  window.skarnwoldShell = shell;
}
