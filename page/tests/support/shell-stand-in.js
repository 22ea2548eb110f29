// The test's stand-in beneath window.skarnwoldShell, installed in the page before its script runs
// (page.addInitScript). The page gets the launcher's real page interface (src/shell/page_interface.js,
// the very file the shell compiles in, with the test's settings in its placeholder); only the
// channel that the shell's window carries is stood in: postMessage(text) promises the reply text,
// and emit() delivers an event as the shell's event script does. The channel records every message
// and answers each command by a rule that the test chose:
//   { value: V }            reply with V
//   { error: "text" }       reply with the error text
//   { pending: true }       stay pending until the test calls __shell.resolve / __shell.reject
//   { sequence: [r1, r2] }  one rule per call, the last one repeated
// A command with no rule gets the real shell's answer to an unknown command.
// window.__shell is the test's handle: calls, answers, emit(), resolve(), reject(), and the records
// of the URL opener, the updater, the relaunch, the system clipboard (copied) and the answers to
// the quit question (askQuit, quitAnswers).
// eslint-disable-next-line no-unused-vars
function installShellStandIn(config, interfaceScript) {
  const answers = config.answers || {};
  const pending = {};
  const listening = {};
  const sequenceIndex = {};

  const reply = (value) => JSON.stringify({ ok: true, value: value === undefined ? null : value });
  const failure = (text) => JSON.stringify({ ok: false, error: text });
  const replyOr = (error) => Promise.resolve(error ? failure(error) : reply(null));

  function ruleFor(command) {
    const rule = answers[command];
    if (rule && Array.isArray(rule.sequence)) {
      const index = Math.min(sequenceIndex[command] || 0, rule.sequence.length - 1);
      sequenceIndex[command] = (sequenceIndex[command] || 0) + 1;
      return rule.sequence[index];
    }
    return rule;
  }

  function wait(name) {
    return new Promise((resolve) => {
      (pending[name] = pending[name] || []).push({
        resolve: (value) => resolve(reply(value)),
        reject: (error) => resolve(failure(error)),
      });
    });
  }

  function answer(rule, command) {
    if (!rule) return Promise.resolve(failure(`command ${command} not found`));
    if ('error' in rule) return Promise.resolve(failure(rule.error));
    if (rule.pending) return wait(command);
    return Promise.resolve(reply(rule.value));
  }

  // Each update check offers update number 1; installing it answers by config.update.install.
  function checkUpdate() {
    handle.checks += 1;
    const update = config.update;
    if (!update) return Promise.resolve(reply(null));
    if ('error' in update) return Promise.resolve(failure(update.error));
    return Promise.resolve(reply({ ...update.value, id: 1 }));
  }

  function installUpdate() {
    handle.installs += 1;
    const install = config.update && config.update.install;
    if (install === 'pending') return wait('downloadAndInstall');
    return replyOr(install && install.error);
  }

  // What the shell's window does with each message the page interface posts.
  const channel = {
    postMessage(text) {
      const message = JSON.parse(text);
      switch (message.kind) {
        case 'invoke':
          handle.calls.push({ command: message.command, args: message.args });
          return answer(ruleFor(message.command), message.command);
        case 'open_url':
          handle.opened.push(message.url);
          return replyOr(config.openUrlError);
        case 'update_check':
          return checkUpdate();
        case 'update_install':
          return installUpdate();
        // The file picker answers as the rule named "choose_file" says (null: cancelled).
        case 'choose_file':
          handle.pickerTitles.push(message.title);
          return answer(ruleFor('choose_file') || { value: null }, 'choose_file');
        case 'relaunch':
          handle.relaunches += 1;
          return replyOr(config.relaunchError);
        case 'copy_text':
          handle.copied.push(message.text);
          return replyOr(config.copyTextError);
        case 'quit_answer':
          handle.quitAnswers.push({ question: message.question, answer: message.answer });
          return replyOr(null);
        default:
          return Promise.resolve(failure('malformed message from the page'));
      }
    },
  };

  // The real interface script runs over a scope of its own whose window.webkit is the channel above.
  const scope = { webkit: { messageHandlers: { skarnwoldShell: channel } } };
  new Function('window', interfaceScript.replace('__SETTINGS__', JSON.stringify(config.settings)))(scope);
  const real = scope.skarnwoldShell;

  const handle = {
    calls: [],
    opened: [],
    pickerTitles: [],
    relaunches: 0,
    copied: [],
    quitAnswers: [],
    installs: 0,
    checks: 0,
    answers,
    emit(event, payload) {
      scope.__skarnwoldShellDeliver(JSON.stringify({ event, payload }));
    },
    // Asks the quit question as the shell's window does when the player closes it.
    askQuit(question, text) {
      scope.__skarnwoldShellAskQuit(question, 'Quit while work is running?', text);
    },
    listenerCount(event) {
      return (listening[event] || new Set()).size;
    },
    pendingCount(command) {
      return (pending[command] || []).length;
    },
    resolve(command, value) {
      const waiter = (pending[command] || []).shift();
      if (!waiter) throw new Error(`no pending call of ${command}`);
      waiter.resolve(value);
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

  // listen() posts nothing, so the page sees the real shell's own members with only listen noted on
  // the way: the call in the record and the subscription until its stop function runs. A test can
  // leave members out (config.without, "member" or "owner.member") to see the page without them.
  function listen(event, handler) {
    handle.calls.push({ command: `listen:${event}`, args: null });
    return real.listen(event, handler).then((stop) => {
      const subscription = {};
      (listening[event] = listening[event] || new Set()).add(subscription);
      return () => {
        listening[event].delete(subscription);
        return stop();
      };
    });
  }
  const without = new Set(config.without || []);
  const copy = (source, prefix) => {
    const result = {};
    for (const [name, value] of Object.entries(source)) {
      if (without.has(prefix + name)) continue;
      const isMember = typeof value === 'object' && value !== null && !Array.isArray(value);
      result[name] = isMember ? copy(value, `${name}.`) : value;
    }
    return Object.freeze(result);
  };
  const shell = copy({ ...real, listen }, '');
  Object.defineProperty(window, 'skarnwoldShell', { value: shell, enumerable: true });
}
