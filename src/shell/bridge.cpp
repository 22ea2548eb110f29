/*
 * Turns the page's JSON messages into calls on the command handler and the shell plugins, and
 * turns replies, events and the quit question into script texts for the page. A message is parsed,
 * its kind picks a branch, and that branch answers through the one callback, either inline or from
 * a spawned task. Long work is counted under a mutex from before its dispatch until its reply, and
 * the kinds still counted can be put into words for the quit question.
 */
#include "shell/bridge.h"

#include <array>
#include <exception>
#include <span>
#include <utility>

#include "shell/assets.h"

namespace skarnwold {
namespace {

// The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler would
// throw instead. The indent of -1 keeps the text on one line.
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

// The long work in a fixed order, each with the words the quit question uses for it and whether
// what it fetched survives a quit (the downloads resume from their kept part; a patch fetches only
// the files that still differ).
struct LongWorkKind {
  std::string_view kind;
  std::string_view words;
  bool keeps_what_arrived;
};
// The order here is the order of running() and of the quit question. Each kind except
// "update_install" must equal the command's name, because kind_of compares them directly.
constexpr std::array<LongWorkKind, 5> long_work_kinds{{
    {"download_base_client", "the client download", true},
    {"download_mod_pack", "a pack download", true},
    {"apply_updates", "patching", true},
    {"setup_wine_prefix", "the Wine prefix creation", false},
    {"update_install", "the launcher update", false},
}};

}  // namespace

std::string LongWork::kind_of(std::string_view message_kind, std::string_view command) {
  if (message_kind == "update_install") return "update_install";
  if (message_kind != "invoke") return "";
  for (const LongWorkKind& known : long_work_kinds) {
    // "update_install" counts only as a message kind of its own, so an invoke of a command by that
    // name is not taken for the launcher update.
    if (known.kind == command && known.kind != "update_install") return std::string(command);
  }
  return "";
}

void LongWork::started(const std::string& kind) {
  std::lock_guard lock(mutex_);
  ++counts_[kind];
}

void LongWork::ended(const std::string& kind) {
  std::lock_guard lock(mutex_);
  // The entry goes when its count reaches zero, since running() tests only for presence. With two
  // pack downloads the first end takes 2 to 1 and the kind stays listed; the second erases it.
  // Ending a kind that has no entry does nothing.
  if (auto found = counts_.find(kind); found != counts_.end() && --found->second <= 0) {
    counts_.erase(found);
  }
}

std::vector<std::string> LongWork::running() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> kinds;
  // Walking the table rather than the map gives the fixed order; the map would sort by name and
  // put "apply_updates" first.
  for (const LongWorkKind& known : long_work_kinds) {
    if (counts_.contains(std::string(known.kind))) kinds.emplace_back(known.kind);
  }
  return kinds;
}

std::string quit_question_text(const std::vector<std::string>& running) {
  std::vector<std::string_view> words;
  bool keeps = false;
  // The table is the outer loop, so the wording does not depend on the order of `running`, and
  // kinds the table lacks are skipped.
  for (const LongWorkKind& known : long_work_kinds) {
    for (const std::string& kind : running) {
      if (kind != known.kind) continue;
      words.push_back(known.words);
      keeps = keeps || known.keeps_what_arrived;
    }
  }
  if (words.empty()) return "";
  std::string text;
  for (std::size_t index = 0; index < words.size(); ++index) {
    // Only the last item is joined with "and": three items give "the client download, a pack
    // download and patching".
    if (index > 0) text += index + 1 == words.size() ? " and " : ", ";
    text += words[index];
  }
  // This arithmetic holds only for a lowercase ASCII letter, so each entry's words in
  // long_work_kinds must begin with one.
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  text += words.size() == 1 ? " is in progress." : " are in progress.";
  // One resumable kind among those running is enough to add this sentence.
  if (keeps) text += " What has arrived so far is kept for next time.";
  return text;
}

std::string page_interface_script(const PageSettings& settings) {
  Json values = Json::object();
  values["loginServer"] = settings.login_server;
  values["siteBaseUrl"] = settings.site_base_url;
  values["discordInviteUrl"] = settings.discord_invite_url;
  // The script is this build's own file (page_interface.js), compiled in with its one placeholder.
  const std::span<const PageAsset> embedded = page_interface_assets();
  std::string script(embedded.front().content);
  const std::string marker = "__SETTINGS__";
  // The marker has to be in the script: without it find gives npos and replace throws
  // std::out_of_range. Only the first occurrence is filled in.
  script.replace(script.find(marker), marker.size(), dump(values));
  return script;
}

std::string event_script(std::string_view event, const Json& payload) {
  const std::string message = dump(event_message(event, payload));
  // The message is encoded twice: first to JSON text, then that text as a string literal, so
  // {"event":"x"} arrives as "{\"event\":\"x\"}". The && skips the call while the page has not
  // defined the function, and "void 0" leaves the script without a result value.
  return "window.__skarnwoldShellDeliver && window.__skarnwoldShellDeliver(" + dump(Json(message)) +
         "); void 0;";
}

std::optional<std::uint64_t> message_id(std::string_view message) {
  Result<Json> parsed = parse_json(message);
  const Json* id = parsed ? find_member(*parsed, "id") : nullptr;
  // Zero, negative numbers, fractions and numbers written as strings all count as no id.
  if (id == nullptr || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0) {
    return std::nullopt;
  }
  return id->get<std::uint64_t>();
}

std::string answer_script(std::uint64_t id, std::string_view reply) {
  // The reply is already JSON; as a string literal it can only ever be text to the page.
  return "window.__skarnwoldShellAnswer && window.__skarnwoldShellAnswer(" + std::to_string(id) +
         ", " + dump(Json(std::string(reply))) + "); void 0;";
}

std::string quit_question_script(std::uint64_t question, std::string_view title,
                                 std::string_view text) {
  return "window.__skarnwoldShellAskQuit && window.__skarnwoldShellAskQuit(" +
         std::to_string(question) + ", " + dump(Json(std::string(title))) + ", " +
         dump(Json(std::string(text))) + "); void 0;";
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
  // `message`, `name` and the member pointers below all point into `parsed`, which ends with this
  // call. Work that runs later must therefore capture copies.
  Result<Json> parsed = parse_json(text);
  const Json* kind = parsed ? find_member(*parsed, "kind") : nullptr;
  if (kind == nullptr || !kind->is_string()) {
    respond(failure_reply("malformed message from the page"));
    return;
  }
  const Json& message = *parsed;
  const std::string& name = kind->get_ref<const std::string&>();

  // Long work counts from here until its reply, whichever way the reply comes.
  const Json* named = find_member(message, "command");
  const std::string work = LongWork::kind_of(
      name, named != nullptr && named->is_string() ? named->get_ref<const std::string&>() : "");
  if (!work.empty()) {
    // Counting starts before the dispatch, because the reply may come before the dispatch returns.
    // A message refused further down is released as well, since its failure goes through the same
    // wrapped callback.
    long_work_->started(work);
    // The wrapper holds its own share of the counter, so a late reply does not need the Bridge.
    // The count drops before the reply is passed on, so whoever receives it no longer sees this
    // piece of work as running.
    respond = [respond = std::move(respond), work, long_work = long_work_](std::string reply) {
      long_work->ended(work);
      respond(std::move(reply));
    };
  }

  if (name == "invoke") {
    const Json* command = find_member(message, "command");
    const Json* arguments = find_member(message, "args");
    if (command == nullptr || !command->is_string()) {
      respond(failure_reply("malformed message from the page"));
      return;
    }
    const std::string& command_name = command->get_ref<const std::string&>();
    const Json no_arguments = Json::object();
    // The handler gets references to the arguments, which last only until handle_message returns.
    Dispatch outcome =
        commands_(command_name, arguments != nullptr ? *arguments : no_arguments, context_,
                  [respond](Answer answer) {
                    respond(answer.kind == Answer::Kind::value ? success_reply(answer.value)
                                                               : failure_reply(answer.error));
                  });
    // A handler that returns unknown must not have used its reply callback, or the message would
    // be answered twice.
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
    // The check blocks, so it runs as a task, with copies of the plugin function and the callback
    // rather than a pointer to the Bridge.
    context_.tasks->spawn([check = plugins_.check_update, respond] {
      Result<Json> update = run_logged_work("update_check", check, [](const Json& offer) {
        const Json* version = offer.is_object() ? find_member(offer, "version") : nullptr;
        return version != nullptr && version->is_string()
                   ? "version " + version->get<std::string>() + " offered"
                   : std::string("no update");
      });
      respond(update ? success_reply(*update) : failure_reply(update.error().message));
    });
    return;
  }
  if (name == "update_install") {
    // The offer's number, apart from "id", the message's own number.
    const Json* offer = find_member(message, "update");
    if (offer == nullptr || !offer->is_number_unsigned()) {
      respond(failure_reply("malformed message from the page"));
      return;
    }
    context_.tasks->spawn(
        [install = plugins_.install_update, update = offer->get<std::uint64_t>(), respond] {
          const Result<Json> installed = run_logged_work("update_install", [&]() -> Result<Json> {
            // The plugin gives only a Status, while the logged work returns a Result<Json>: a
            // failure leaves here with its error, and success becomes JSON null.
            TRY_STATUS(install(update));
            return Json(nullptr);
          });
          if (!installed) {
            respond_with(respond, std::unexpected(installed.error()));
            return;
          }
          respond_with(respond, Status());
        });
    return;
  }
  if (name == "relaunch") {
    respond_with(respond, plugins_.relaunch());
    return;
  }
  if (name == "choose_file") {
    const Json* title = find_member(message, "title");
    if (title == nullptr || !title->is_string()) {
      respond(failure_reply("malformed message from the page"));
      return;
    }
    if (!plugins_.choose_file) {
      respond(failure_reply("this launcher has no file picker"));
      return;
    }
    plugins_.choose_file(title->get<std::string>(), [respond](std::optional<std::string> path) {
      // A cancelled choice is a success with a null value, so the page can tell it from a failure.
      respond(path ? success_reply(*path) : success_reply(nullptr));
    });
    return;
  }
  if (name == "copy_text") {
    const Json* copied = find_member(message, "text");
    if (copied == nullptr || !copied->is_string() || !plugins_.copy_text) {
      respond(failure_reply("malformed message from the page"));
      return;
    }
    respond_with(respond, plugins_.copy_text(copied->get<std::string>()));
    return;
  }
  if (name == "quit_answer") {
    const Json* question = find_member(message, "question");
    const Json* answer = find_member(message, "answer");
    if (question == nullptr || !question->is_number_unsigned() || answer == nullptr ||
        !answer->is_string()) {
      respond(failure_reply("malformed message from the page"));
      return;
    }
    // The page gets its success reply even when no handler is set.
    if (plugins_.quit_answer) {
      plugins_.quit_answer(question->get<std::uint64_t>(), answer->get<std::string>());
    }
    respond(success_reply(nullptr));
    return;
  }
  if (name == "page_ready") {
    if (plugins_.page_ready) plugins_.page_ready();
    respond(success_reply(nullptr));
    return;
  }
  // Reached when the kind is a string that matches none of the branches above.
  respond(failure_reply("malformed message from the page"));
}

}  // namespace skarnwold
