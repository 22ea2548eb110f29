// skarnwold-shell-fixture: the launcher's shell (window, bridge, plug-ins) on the bridge test page
// (tests/shell/page) with a small command table of its own, so that tests can watch the bridge in
// a real web view. `report` prints its `line` argument on standard output. SKARNWOLD_FIXTURE_MODE
// picks what the page does (`fixture_mode` answers it): empty for the bridge checks, "long-work" to
// start a pack download that never ends, "idle" for nothing, "soak" for rounds of many calls and
// events with garbage made between them (SKARNWOLD_SOAK_ROUNDS rounds, 6 unset).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "shell/assets.h"
#include "shell/launcher_shell.h"

namespace skarnwold {
std::span<const PageAsset> test_page_assets();
}

namespace {

using namespace skarnwold;

std::string text_argument(const Json& arguments, std::string_view key) {
  const Json* member = find_member(arguments, key);
  return member != nullptr && member->is_string() ? member->get<std::string>() : "";
}

Dispatch fixture_commands(std::string_view name, const Json& arguments,
                          const CommandContext& context, Reply reply) {
  if (name == "echo") {
    const Json* value = find_member(arguments, "value");
    reply(Answer::success(value != nullptr ? *value : Json(nullptr)));
  } else if (name == "fail") {
    reply(Answer::failure(text_argument(arguments, "text")));
  } else if (name == "script_text") {
    reply(Answer::success(
        "\"); window.hijacked = true; (\"</script><img src=x onerror=\"window.hijacked=true\">"
        "\u2028'; window.hijacked = true; '"));
  } else if (name == "emit") {
    const Json* count = find_member(arguments, "count");
    const int times = count != nullptr && count->is_number_integer() ? count->get<int>() : 1;
    context.tasks->spawn([times, context, reply = std::move(reply)] {
      for (int index = 0; index < times; ++index) {
        Json payload = Json::object();
        payload["index"] = index;
        payload["text"] = "\"); window.hijacked = true; (\"\u2028</script>";
        emit_event(context.events, "fixture-event", payload);
      }
      reply(Answer::success(nullptr));
    });
  } else if (name == "progress") {
    // Events shaped like a download's progress, sent from a worker as the download path sends
    // them, then the reply.
    const Json* count = find_member(arguments, "count");
    const int times = count != nullptr && count->is_number_integer() ? count->get<int>() : 1;
    context.tasks->spawn([times, context, reply = std::move(reply)] {
      for (int index = 0; index < times; ++index) {
        Json payload = Json::object();
        payload["stage"] = "downloading";
        payload["received"] = index + 1;
        payload["total"] = times;
        payload["file"] = "ui/skin_" + std::to_string(index % 97) + ".tga";
        emit_event(context.events, "fixture-progress", payload);
      }
      reply(Answer::success(times));
    });
  } else if (name == "delay") {
    // Answers after `ms` milliseconds, as a long download does.
    const Json* ms = find_member(arguments, "ms");
    const int wait = ms != nullptr && ms->is_number_integer() ? ms->get<int>() : 0;
    const Json* value = find_member(arguments, "value");
    context.tasks->spawn(
        [wait, value = value != nullptr ? *value : Json(nullptr), reply = std::move(reply)] {
          std::this_thread::sleep_for(std::chrono::milliseconds(wait));
          reply(Answer::success(value));
        });
  } else if (name == "fixture_mode") {
    const char* mode = std::getenv("SKARNWOLD_FIXTURE_MODE");
    reply(Answer::success(mode != nullptr ? mode : ""));
  } else if (name == "soak_rounds") {
    const char* rounds = std::getenv("SKARNWOLD_SOAK_ROUNDS");
    reply(Answer::success(rounds != nullptr ? std::atoi(rounds) : 6));
  } else if (name == "hang" || name == "download_mod_pack") {
    context.tasks->spawn([] {
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  } else if (name == "report") {
    std::printf("%s\n", text_argument(arguments, "line").c_str());
    std::fflush(stdout);
    reply(Answer::success(nullptr));
  } else {
    return Dispatch::unknown;
  }
  return Dispatch::handled;
}

}  // namespace

int main() {
  const int status = run_shell({.assets = skarnwold::test_page_assets(),
                                .commands = fixture_commands,
                                .icons = skarnwold::test_page_assets()});
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
