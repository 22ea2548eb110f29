#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/json.h"
#include "base/result.h"
#include "base/tasks.h"
#include "records/events.h"

namespace skarnwold {

// The outcome of one page command as the bridge hands it back.
struct Answer {
  enum class Kind {
    value,           // the command succeeded; `value` is its JSON result
    error,           // the command failed; `error` is its text, shown to the player
    argument_error,  // the arguments could not be decoded; the command did not run
  };
  Kind kind = Kind::value;
  Json value;
  std::string error;
  // A value that reports a failure of its own (a status document that could not be read): the
  // launcher's log writes the command as failed with this text. Empty otherwise.
  std::string logged_failure;

  static Answer success(Json value);
  static Answer failure(std::string text);
  static Answer bad_argument(std::string text);
};

// Receives the answer: on the calling thread for inline commands, on a worker thread for tasks.
using Reply = std::function<void(Answer)>;

// What a command gets from the shell besides its arguments.
struct CommandContext {
  EventSink events;
  TaskRuntime* tasks = nullptr;
  // The run's own stop flag, which dispatch() sets for the commands cancel_work can stop; the
  // shell leaves it null.
  const CancelFlag* cancel = nullptr;
};

enum class Dispatch {
  handled,  // the reply has been or will be called exactly once
  unknown,  // no command has this name; nothing ran and the reply is never called
};

// Handles one page command. The name must match one of the commands in the table exactly. Inline
// commands run before this returns; task commands start on `context.tasks` and this returns at
// once. `arguments` is the page's JSON object; members a command does not read are ignored.
Dispatch dispatch(std::string_view name, const Json& arguments, const CommandContext& context,
                  Reply reply);

// Runs work that reaches the back end beside the command table (the launcher update's check and
// install) with its start and its end in the launcher's log, as a command's: "start NAME", then
// "end NAME 120 ms ok", followed by `outcome` of the value when one is given, or
// "end NAME 120 ms failed: TEXT". Returns what `work` returned.
Result<Json> run_logged_work(std::string_view name, const std::function<Result<Json>()>& work,
                             const std::function<std::string(const Json&)>& outcome = {});

// Stops every download and patch that runs, as the player's Cancel does: each keeps what has
// arrived for the next call. For the launcher's end, so that a quit keeps what the quit question
// promises; the commands answer with their cancel texts soon after, and a client download stopped
// so is one the next start resumes by itself.
void cancel_all_work();

// The launcher's session in its log (launcher.log in the data folder): writes the start line
// (version, platform, data and game folders), makes a fatal signal leave a line there, and
// remembers whether the session before this one ended with such a line (the command
// get_previous_session tells the page). Call once at start, after this launcher has claimed the
// data folder and before the window opens.
void start_session_log();

// The shell's own texts for a name it does not know and for an argument it cannot decode.
std::string unknown_command_text(std::string_view name);
std::string argument_error_text(std::string_view command, std::string_view argument,
                                std::string_view problem);

}  // namespace skarnwold
