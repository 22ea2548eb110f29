#include "shell/bridge.h"

#include <exception>
#include <utility>

namespace skarnwold {
namespace {

std::string dump(const Json& value) {
  // ASCII only: every other character is written as \uXXXX, so the text is also a valid
  // JavaScript literal whatever it holds, U+2028 and U+2029 included.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The page interface. __SETTINGS__ is replaced by a JSON object of string literals.
constexpr std::string_view interface_template = R"script((() => {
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
    updater: Object.freeze({
      check() {
        return post({ kind: 'update_check' }).then((update) => {
          if (update === null) return null;
          return {
            available: update.available,
            version: update.version,
            currentVersion: update.currentVersion,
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
})();
)script";

Json event_message(std::string_view event, const Json& payload) {
  Json message = Json::object();
  message["event"] = event;
  message["payload"] = payload;
  return message;
}

void respond_with(const Respond& respond, Status status) {
  respond(status ? success_reply(nullptr) : failure_reply(status.error().message));
}

}  // namespace

std::string page_interface_script(const PageSettings& settings) {
  Json values = Json::object();
  values["loginServer"] = settings.login_server;
  values["siteBaseUrl"] = settings.site_base_url;
  values["discordInviteUrl"] = settings.discord_invite_url;
  std::string script(interface_template);
  const std::string marker = "__SETTINGS__";
  script.replace(script.find(marker), marker.size(), dump(values));
  return script;
}

std::string event_script(std::string_view event, const Json& payload) {
  const std::string message = dump(event_message(event, payload));
  return "window.__skarnwoldShellDeliver && window.__skarnwoldShellDeliver(" + dump(Json(message)) +
         ");";
}

std::string success_reply(const Json& value) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["value"] = value;
  return dump(reply);
}

std::string failure_reply(std::string_view text) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = text;
  return dump(reply);
}

Bridge::Bridge(CommandHandler commands, ShellPlugins plugins, CommandContext context)
    : commands_(std::move(commands)), plugins_(std::move(plugins)), context_(std::move(context)) {}

void Bridge::handle_message(std::string_view text, Respond respond) const {
  Result<Json> parsed = parse_json(text);
  const Json* kind = parsed ? find_member(*parsed, "kind") : nullptr;
  if (kind == nullptr || !kind->is_string()) {
    respond(failure_reply("malformed message from the page"));
    return;
  }
  const Json& message = *parsed;
  const std::string& name = kind->get_ref<const std::string&>();

  if (name == "invoke") {
    const Json* command = find_member(message, "command");
    const Json* arguments = find_member(message, "args");
    if (command == nullptr || !command->is_string()) {
      respond(failure_reply("malformed message from the page"));
      return;
    }
    const std::string& command_name = command->get_ref<const std::string&>();
    const Json no_arguments = Json::object();
    Dispatch outcome =
        commands_(command_name, arguments != nullptr ? *arguments : no_arguments, context_,
                  [respond](Answer answer) {
                    respond(answer.kind == Answer::Kind::value ? success_reply(answer.value)
                                                               : failure_reply(answer.error));
                  });
    if (outcome == Dispatch::unknown) respond(failure_reply(unknown_command_text(command_name)));
    return;
  }
  if (name == "open_url") {
    const Json* url = find_member(message, "url");
    if (url == nullptr || !url->is_string()) {
      respond(failure_reply("malformed message from the page"));
      return;
    }
    respond_with(respond, plugins_.open_url(url->get<std::string>()));
    return;
  }
  if (name == "update_check") {
    context_.tasks->spawn([check = plugins_.check_update, respond] {
      Result<Json> update = check();
      respond(update ? success_reply(*update) : failure_reply(update.error().message));
    });
    return;
  }
  if (name == "update_install") {
    const Json* id = find_member(message, "id");
    if (id == nullptr || !id->is_number_unsigned()) {
      respond(failure_reply("malformed message from the page"));
      return;
    }
    context_.tasks->spawn([install = plugins_.install_update, update = id->get<std::uint64_t>(),
                           respond] { respond_with(respond, install(update)); });
    return;
  }
  if (name == "relaunch") {
    respond_with(respond, plugins_.relaunch());
    return;
  }
  respond(failure_reply("malformed message from the page"));
}

}  // namespace skarnwold
