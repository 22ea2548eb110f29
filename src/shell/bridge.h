#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
};

// Receives the reply text for one page message. May be called on any thread: the window layer
// carries it to its own thread before it touches the web view.
using Respond = std::function<void(std::string reply)>;

class Bridge {
 public:
  Bridge(CommandHandler commands, ShellPlugins plugins, CommandContext context);

  // Handles one message from the page (the JSON text that the page interface posts) and calls
  // `respond` exactly once, before returning for inline work or later from a worker thread.
  void handle_message(std::string_view message, Respond respond) const;

 private:
  CommandHandler commands_;
  ShellPlugins plugins_;
  CommandContext context_;
};

}  // namespace skarnwold
