#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/tasks.h"
#include "commands/dispatcher.h"

// The portable half of the command bridge: the page interface script, the messages the page
// sends, and the JSON that goes back. The window layer (window_gtk.cpp) carries the texts between
// this and the web view and never interprets them.
namespace skarnwold {

// The build-time settings the page shows (window.skarnwoldShell.settings).
struct PageSettings {
  std::string login_server;
  std::string site_base_url;
  std::string discord_invite_url;
};

// The script that defines window.skarnwoldShell before the page's own scripts run. Settings are
// written as JSON string literals, so no setting can change the script.
std::string page_interface_script(const PageSettings& settings);

// The script that hands one event to the page's listeners. The payload travels as a string
// literal that the page parses with JSON.parse: no text in it can ever run as script.
std::string event_script(std::string_view event, const Json& payload);

// The number the page interface gives each message (its member "id", a positive integer), or
// nothing when the message has none.
std::optional<std::uint64_t> message_id(std::string_view message);

// The script that hands the reply text of message `id` to the page interface's resolver. The text
// travels as a string literal, like an event's: nothing in it can run as script.
std::string answer_script(std::uint64_t id, std::string_view reply);

// The script that asks the page the quit question number `question` (see onQuitQuestion in
// page_interface.js); the page answers with "quit_answer" messages.
std::string quit_question_script(std::uint64_t question, std::string_view title,
                                 std::string_view text);

// Reply texts for the page interface: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string success_reply(const Json& value);
std::string failure_reply(std::string_view text);

// Handles the page's command names (the launcher's dispatcher, or a test table).
using CommandHandler = std::function<Dispatch(std::string_view name, const Json& arguments,
                                              const CommandContext& context, Reply reply)>;

// What the page interface reaches besides commands.
struct ShellPlugins {
  // Shows an address in the player's browser; returns at once.
  std::function<Status(const std::string& url)> open_url;
  // Asks the update endpoint (blocking: run on a task). JSON null when nothing newer is offered,
  // otherwise {"available":true,"version":...,"currentVersion":...,"id":N}.
  std::function<Result<Json>()> check_update;
  // Downloads, verifies and installs the update `id` from an earlier check (blocking).
  std::function<Status(std::uint64_t id)> install_update;
  // Starts the installed launcher and ends this one.
  std::function<Status()> relaunch;
  // Asks the player for a file titled `title`; `chosen` gets its path, or nothing when cancelled.
  // Optional: without it the page is told there is no file picker.
  std::function<void(const std::string& title,
                     std::function<void(std::optional<std::string> path)> chosen)>
      choose_file;
  // The page has said that its start-up requests are answered and drawn (see page_interface.js).
  // Optional.
  std::function<void()> page_ready;
  // Puts a text on the system clipboard.
  std::function<Status(const std::string& text)> copy_text;
  // The page's word on quit question `question`: "shown" when its own dialog asks, then "quit" or
  // "keep".
  std::function<void(std::uint64_t question, const std::string& answer)> quit_answer;
};

// The long work a player would lose by quitting: the page messages that start it, counted from
// the message until its reply. Shared between the bridge and the replies it hands out, which may
// come on any thread.
class LongWork {
 public:
  // The work a page message starts: "download_base_client", "download_mod_pack",
  // "apply_updates" or "setup_wine_prefix" for an invoke of that command, "update_install" for
  // the launcher update; empty for anything else.
  static std::string kind_of(std::string_view message_kind, std::string_view command);

  void started(const std::string& kind);
  void ended(const std::string& kind);
  // The kinds running now, each once, in the order of kind_of's list.
  std::vector<std::string> running() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

// What the window asks before it closes while long work runs.
inline constexpr std::string_view quit_question_title = "Quit while work is running?";
// The question's text for the kinds running (LongWork::running); empty when none runs. For
// example "The client download and patching are in progress. What has arrived so far is kept
// for next time."
std::string quit_question_text(const std::vector<std::string>& running);

// Receives the reply text for one page message. May be called on any thread: the window layer
// carries it to its own thread before it touches the web view.
using Respond = std::function<void(std::string reply)>;

class Bridge {
 public:
  Bridge(CommandHandler commands, ShellPlugins plugins, CommandContext context);

  // Handles one message from the page (the JSON text that the page interface posts) and calls
  // `respond` exactly once, before returning for inline work or later from a worker thread.
  void handle_message(std::string_view message, Respond respond) const;

  // The long work that page messages started and that has not answered yet.
  std::vector<std::string> running_work() const { return long_work_->running(); }

 private:
  CommandHandler commands_;
  ShellPlugins plugins_;
  CommandContext context_;
  std::shared_ptr<LongWork> long_work_ = std::make_shared<LongWork>();
};

}  // namespace skarnwold
