#include "commands/dispatcher.h"

#include <sys/utsname.h>

#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/files.h"
#include "base/log_file.h"
#include "base/process.h"
#include "base/text.h"
#include "launch/game_session.h"
#include "launch/last_character.h"
#include "launch/launch_game.h"
#include "mods/mod_packs.h"
#include "mods/mod_state.h"
#include "outside/settings.h"
#include "patcher/patcher.h"
#include "paths/paths.h"
#include "records/records.h"
#include "setup/base_client.h"
#include "setup/client_download_record.h"
#include "setup/diagnostics.h"
#include "setup/login_server.h"
#include "setup/setup_state.h"
#include "setup/wine_check.h"
#include "setup/wine_prefix.h"
#include "status/status.h"

namespace skarnwold {

Answer Answer::success(Json value) {
  return Answer{Kind::value, std::move(value), {}, {}};
}
Answer Answer::failure(std::string text) {
  return Answer{Kind::error, nullptr, std::move(text), {}};
}
Answer Answer::bad_argument(std::string text) {
  return Answer{Kind::argument_error, nullptr, std::move(text), {}};
}

std::string unknown_command_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string argument_error_text(std::string_view command, std::string_view argument,
                                std::string_view problem) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(problem);
}

namespace {

enum class Runs { inline_call, task };

// The crash line of the session before this one, when it ended with one (see start_session_log).
std::optional<std::string>& previous_crash() {
  static std::optional<std::string> line;
  return line;
}

Json previous_session() {
  Json session = Json::object();
  session["crashed"] = previous_crash().has_value();
  session["note"] = previous_crash() ? Json(*previous_crash()) : Json(nullptr);
  return session;
}

// A command body: decodes its own arguments and turns its result into an Answer.
using Body = Answer (*)(std::string_view name, const Json& arguments,
                        const CommandContext& context);

// The work a cancel_work stops: which group of runs a command's run joins.
enum class Stops { never, client, pack, patch };

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
  Stops stops = Stops::never;
};

template <typename T>
Answer answer(Result<T> result) {
  if (!result) return Answer::failure(std::move(result.error().message));
  if constexpr (std::is_void_v<T>) {
    return Answer::success(nullptr);
  } else {
    return Answer::success(Json(std::move(*result)));
  }
}

// The member `key` of the arguments as a JSON string; the error is the shell's argument text.
Result<std::string> string_argument(std::string_view command, const Json& arguments,
                                    std::string_view key) {
  const Json* member = find_member(arguments, key);
  if (member == nullptr) {
    return fail(argument_error_text(command, key, "missing required key " + std::string(key)));
  }
  if (!member->is_string()) {
    return fail(argument_error_text(
        command, key, "invalid type: " + std::string(member->type_name()) + ", expected a string"));
  }
  return member->get<std::string>();
}

// The player's stops of long work, one group of runs per area: the client download, each pack's
// download, and the patch (its check and its apply, which a repair runs one after the other). Each
// run has its own flag, so a stop asked for while nothing runs never ends the next try, and a
// command that starts after a stop never takes it back from the run it was meant for.
CancelGroup& client_runs() {
  static CancelGroup group;
  return group;
}

CancelGroup& patch_runs() {
  static CancelGroup group;
  return group;
}

// One group per catalogue pack, made once; packs download side by side and stop one by one.
CancelGroup* pack_runs(std::string_view key) {
  static const auto groups = [] {
    std::map<std::string, std::unique_ptr<CancelGroup>, std::less<>> made;
    for (const ModPack& pack : mod_pack_catalogue()) {
      made.emplace(std::string(pack.key), std::make_unique<CancelGroup>());
    }
    return made;
  }();
  const auto found = groups.find(key);
  return found == groups.end() ? nullptr : found->second.get();
}

// The flag of a run that is about to start, taken before the run is handed to a worker so that a
// cancel_work the page sends right after the command reaches it. Null for a command that cannot
// be stopped, and for a pack download whose key names no pack (the command itself says so).
std::shared_ptr<CancelFlag> start_run(Stops stops, const Json& arguments) {
  switch (stops) {
    case Stops::never:
      return nullptr;
    case Stops::client:
      return client_runs().start_run();
    case Stops::patch:
      return patch_runs().start_run();
    case Stops::pack: {
      const Json* key = find_member(arguments, "key");
      if (key == nullptr || !key->is_string()) return nullptr;
      CancelGroup* group = pack_runs(key->get<std::string>());
      return group == nullptr ? nullptr : group->start_run();
    }
  }
  return nullptr;
}

// cancel_work {"work": "client" | "packs" | "patch"}, with "key" naming one pack; "packs" without
// a key stops every pack download.
Answer cancel_work(std::string_view name, const Json& arguments) {
  Result<std::string> work = string_argument(name, arguments, "work");
  if (!work) return Answer::bad_argument(std::move(work.error().message));
  if (*work == "client") {
    client_runs().cancel_runs();
  } else if (*work == "patch") {
    patch_runs().cancel_runs();
  } else if (*work == "packs") {
    if (find_member(arguments, "key") == nullptr) {
      for (const ModPack& pack : mod_pack_catalogue()) pack_runs(pack.key)->cancel_runs();
      return Answer::success(nullptr);
    }
    Result<std::string> key = string_argument(name, arguments, "key");
    if (!key) return Answer::bad_argument(std::move(key.error().message));
    CancelGroup* group = pack_runs(*key);
    if (group == nullptr) {
      return Answer::bad_argument(argument_error_text(name, "key", "unknown mod pack: " + *key));
    }
    group->cancel_runs();
  } else {
    return Answer::bad_argument(argument_error_text(
        name, "work",
        "unknown variant `" + *work + "`, expected one of `client`, `packs`, `patch`"));
  }
  return Answer::success(nullptr);
}

constexpr std::array commands{
    Command{"get_platform", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return Answer::success(settings::platform_name());
            }},
    Command{
        "get_eq_dir", Runs::inline_call,
        [](std::string_view, const Json&, const CommandContext&) { return answer(get_eq_dir()); }},
    Command{"set_eq_dir", Runs::inline_call,
            [](std::string_view name, const Json& arguments, const CommandContext&) {
              Result<std::string> path = string_argument(name, arguments, "path");
              if (!path) return Answer::bad_argument(std::move(path.error().message));
              return answer(set_eq_dir(*path));
            }},
    Command{"get_setup_state", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return answer(get_setup_state());
            }},
    Command{"get_preflight", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return answer(get_preflight());
            }},
    Command{"open_whisky_download", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return answer(open_whisky_download());
            }},
    Command{"open_wine_download", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return answer(open_wine_download());
            }},
    // {"path": PROGRAM} chooses the player's Wine; an empty path goes back to the one found. A
    // task: the program is asked for its version, a child process the page must not wait on.
    Command{"set_wine_program", Runs::task,
            [](std::string_view name, const Json& arguments, const CommandContext&) {
              Result<std::string> path = string_argument(name, arguments, "path");
              if (!path) return Answer::bad_argument(std::move(path.error().message));
              return answer(choose_wine_program(*path));
            }},
    Command{"open_logs_folder", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return answer(open_logs_folder());
            }},
    Command{"setup_wine_prefix", Runs::task,
            [](std::string_view, const Json&, const CommandContext& context) {
              return answer(setup_wine_prefix(context.events));
            }},
    Command{"download_base_client", Runs::task,
            [](std::string_view, const Json&, const CommandContext& context) {
              return answer(download_base_client(context.events, *context.tasks, context.cancel));
            },
            Stops::client},
    Command{"setup_eqhost", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return answer(setup_eqhost());
            }},
    Command{
        "launch_eq", Runs::task,
        [](std::string_view, const Json&, const CommandContext&) { return answer(launch_eq()); }},
    // {"playing": true} while the game the launcher started runs; the page asks every few
    // seconds while it shows "Playing", and the answer costs one load of a flag.
    Command{"get_game_state", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return Answer::success(Json{{"playing", game_running()}});
            }},
    Command{"get_last_character", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              Result<std::optional<LastCharacter>> last = get_last_character();
              if (!last) return Answer::failure(std::move(last.error().message));
              return Answer::success(*last ? Json(**last) : Json(nullptr));
            }},
    Command{"get_mod_state", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return answer(get_mod_state());
            }},
    Command{"set_mod_state", Runs::inline_call,
            [](std::string_view name, const Json& arguments, const CommandContext&) {
              const Json* member = find_member(arguments, "state");
              if (member == nullptr) {
                return Answer::bad_argument(
                    argument_error_text(name, "state", "missing required key state"));
              }
              Result<ModState> state = mod_state_from_json(*member);
              if (!state) {
                return Answer::bad_argument(
                    argument_error_text(name, "state", state.error().message));
              }
              // The saved state, and the names a switched-on pack could not link, when there are
              // any, so that the page does not report a pack on that is only partly on.
              std::vector<std::string> not_linked;
              Result<ModState> saved = set_mod_state(*state, &not_linked);
              if (!saved) return Answer::failure(std::move(saved.error().message));
              Json value = *saved;
              if (!not_linked.empty()) value["not_linked"] = not_linked;
              return Answer::success(std::move(value));
            }},
    Command{"get_mod_packs", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return answer(get_mod_packs());
            }},
    // A task: it waits for the game folder's lock, which a patch may hold for a while.
    Command{"remove_mod_pack", Runs::task,
            [](std::string_view name, const Json& arguments, const CommandContext&) {
              Result<std::string> key = string_argument(name, arguments, "key");
              if (!key) return Answer::bad_argument(std::move(key.error().message));
              return answer(remove_mod_pack(*key));
            }},
    // The key is decoded inside the task, like the command's own work.
    Command{"download_mod_pack", Runs::task,
            [](std::string_view name, const Json& arguments, const CommandContext& context) {
              Result<std::string> key = string_argument(name, arguments, "key");
              if (!key) return Answer::bad_argument(std::move(key.error().message));
              // An unknown key has no flag; the command itself says the key is unknown.
              return answer(download_mod_pack(*key, context.events, context.cancel));
            },
            Stops::pack},
    // {"full": true} reads every file whatever the digest cache holds (a repair's check).
    Command{"check_for_updates", Runs::task,
            [](std::string_view name, const Json& arguments, const CommandContext& context) {
              const Json* full = find_member(arguments, "full");
              if (full != nullptr && !full->is_boolean()) {
                return Answer::bad_argument(argument_error_text(
                    name, "full",
                    "invalid type: " + std::string(full->type_name()) + ", expected a boolean"));
              }
              const bool every_file = full != nullptr && full->get<bool>();
              return answer(check_for_updates(
                  every_file ? UpdateCheck::every_file : UpdateCheck::changed_files,
                  context.cancel));
            },
            Stops::patch},
    Command{"apply_updates", Runs::task,
            [](std::string_view, const Json&, const CommandContext& context) {
              return answer(apply_updates(context.events, context.cancel));
            },
            Stops::patch},
    // Inline, so that it never waits behind the work it stops.
    Command{"cancel_work", Runs::inline_call,
            [](std::string_view name, const Json& arguments, const CommandContext&) {
              return cancel_work(name, arguments);
            }},
    // A status document that could not be read is still an answer for the page, and a failure for
    // the log.
    Command{"get_server_status", Runs::task,
            [](std::string_view, const Json&, const CommandContext&) {
              const ServerStatus status = get_server_status();
              Answer reply = Answer::success(Json(status));
              reply.logged_failure = status.unavailable;
              return reply;
            }},
    // A task: it lists the release from the host and reads the files that changed.
    Command{"verify_install", Runs::task,
            [](std::string_view, const Json&, const CommandContext& context) {
              return answer(verify_install(context.cancel));
            }},
    // A task: it asks Wine for its version, a child process the page must not wait on.
    Command{"get_diagnostics", Runs::task,
            [](std::string_view, const Json&, const CommandContext&) {
              return answer(get_diagnostics());
            }},
    Command{"get_previous_session", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return Answer::success(previous_session());
            }},
    Command{"get_patch_notes", Runs::inline_call,
            [](std::string_view, const Json&, const CommandContext&) {
              return answer(get_patch_notes());
            }},
};

// The launcher's own log in the logs folder (see state_dir): each command's start, its end with the
// time it took, and its error text. Arguments are not written: they may hold a player's folders and
// names, and the texts of failures already say what matters. 1 MB, and one older file beside it.
LogFile* command_log() {
  static LogFile* log = []() -> LogFile* {
    Result<std::filesystem::path> logs = state_dir();
    if (!logs || !create_folders(*logs)) return nullptr;
    return new LogFile(*logs / launcher_log_file_name, 1'000'000);
  }();
  return log;
}

// Runs a body and turns anything it throws into an error text, so that nothing crosses the bridge
// as an exception.
Answer run_guarded(const Command& command, const Json& arguments, const CommandContext& context) {
  try {
    return command.body(command.name, arguments, context);
  } catch (const std::exception& error) {
    return Answer::failure(std::string("internal error: ") + error.what());
  } catch (...) {
    return Answer::failure("internal error");
  }
}

// The command's name as the log writes it: with the pack's key for the commands about one pack,
// so that a pack's failure says which pack. Only a key of the catalogue is written; no other
// argument ever is.
std::string logged_name(const Command& command, const Json& arguments) {
  std::string name(command.name);
  const Json* key = find_member(arguments, "key");
  if (key != nullptr && key->is_string() && find_mod_pack(key->get_ref<const std::string&>())) {
    name += " " + key->get<std::string>();
  }
  return name;
}

// The end line of logged work that took from `started` until now.
void log_end(LogFile& log, const std::string& name, std::chrono::steady_clock::time_point started,
             std::string_view outcome) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log.write("end " + name + " " + std::to_string(took.count()) + " ms " + std::string(outcome));
}

// run_guarded, with the command's start and end in the log.
Answer run_logged(const Command& command, const Json& arguments, const CommandContext& context) {
  LogFile* log = command_log();
  const std::string name = logged_name(command, arguments);
  if (log != nullptr) log->write("start " + name);
  const auto started = std::chrono::steady_clock::now();
  Answer answer = run_guarded(command, arguments, context);
  if (log != nullptr) {
    const std::string& failure =
        answer.kind == Answer::Kind::value ? answer.logged_failure : answer.error;
    log_end(*log, name, started, failure.empty() ? "ok" : "failed: " + failure);
  }
  return answer;
}

}  // namespace

void cancel_all_work() {
  set_launcher_quitting(true);
  client_runs().cancel_runs();
  patch_runs().cancel_runs();
  for (const ModPack& pack : mod_pack_catalogue()) pack_runs(pack.key)->cancel_runs();
}

Result<Json> run_logged_work(std::string_view name, const std::function<Result<Json>()>& work,
                             const std::function<std::string(const Json&)>& outcome) {
  LogFile* log = command_log();
  const std::string logged(name);
  if (log != nullptr) log->write("start " + logged);
  const auto started = std::chrono::steady_clock::now();
  Result<Json> result = work();
  if (log != nullptr) {
    std::string end = "failed: ";
    if (result) {
      end = "ok";
      if (outcome) end += ", " + outcome(*result);
    } else {
      end += result.error().message;
    }
    log_end(*log, logged, started, end);
  }
  return result;
}

void start_session_log() {
  LogFile* log = command_log();
  if (log == nullptr) return;
  // The session before this one crashed when its crash line comes after the last start line.
  std::filesystem::path older = log->path();
  older += ".1";
  constexpr std::uint64_t tail_bytes = 64 * 1024;
  const std::string tail =
      read_log_tail(older, tail_bytes) + read_log_tail(log->path(), tail_bytes);
  const std::size_t last_start = tail.rfind(" launcher start: ");
  const std::size_t crash =
      tail.find(" launcher crash: ", last_start == std::string::npos ? 0 : last_start);
  if (crash != std::string::npos) {
    const std::size_t begin = tail.rfind('\n', crash);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    previous_crash() = tail.substr(from, tail.find('\n', crash) - from);
  }

  utsname names{};
  const std::string platform =
      ::uname(&names) == 0 ? std::string(names.sysname) + " " + names.release + " " + names.machine
                           : "unknown";
  Result<std::filesystem::path> data = data_dir();
  Result<std::filesystem::path> game = eq_dir();
  log->write("launcher start: version " + std::string(settings::version) + ", platform " +
             platform + ", data folder " + (data ? path_text(*data) : "unknown") +
             ", game folder " + (game ? path_text(*game) : "unknown"));
  std::string note = LogFile::stamped(
      "launcher crash: the session that started at this time ended with the signal");
  note.pop_back();
  note_fatal_signals_in(log->path(), note);
}

Dispatch dispatch(std::string_view name, const Json& arguments, const CommandContext& context,
                  Reply reply) {
  for (const Command& command : commands) {
    if (command.name != name) continue;
    if (command.runs == Runs::inline_call) {
      reply(run_logged(command, arguments, context));
    } else {
      // The run's flag is in its group from this moment on, and lives as long as the run.
      std::shared_ptr<CancelFlag> cancel = start_run(command.stops, arguments);
      CommandContext run_context = context;
      run_context.cancel = cancel.get();
      context.tasks->spawn(
          [&command, arguments, run_context, reply = std::move(reply), cancel = std::move(cancel)] {
            reply(run_logged(command, arguments, run_context));
          });
    }
    return Dispatch::handled;
  }
  return Dispatch::unknown;
}

}  // namespace skarnwold
