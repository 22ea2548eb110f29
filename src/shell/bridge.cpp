#include "shell/bridge.h"

#include <exception>
#include <span>
#include <utility>

#include "shell/assets.h"

namespace skarnwold {
namespace {

std::string dump(const Json& value) {
  // ASCII only: every other character is written as \uXXXX, so the text is also a valid
  // JavaScript literal whatever it holds, U+2028 and U+2029 included.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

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
  // The script is this build's own file (page_interface.js), compiled in with its one placeholder.
  const std::span<const PageAsset> embedded = page_interface_assets();
  std::string script(embedded.front().content);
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
