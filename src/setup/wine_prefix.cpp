#include "setup/wine_prefix.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/process.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {
constexpr const char* step = "wine_prefix";

// Wine holds a prefix's registry in its server's memory and writes "system.reg" when that server
// ends, a few seconds after wineboot has returned. Waiting for the file (a bounded time) lets the
// setup state asked right after this step see the prefix as ready.
constexpr std::chrono::seconds registry_wait_limit{20};

void wait_for_registry(const fs::path& registry) {
  const auto deadline = std::chrono::steady_clock::now() + registry_wait_limit;
  while (!path_exists(registry) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
}  // namespace

Status setup_wine_prefix(const EventSink& events) {
  const WineProgram wine = TRY(wine_program());
  if (!wine.found) return fail(wine.name + " not found. " + wine.advice + " first.");
  const fs::path prefix = TRY(data_dir()) / prefix_folder_name;
  if (Status created = create_folders(prefix); !created) {
    return fail("create prefix dir: ", created.error());
  }

  emit_setup(events, step, "initializing", 0, 0, "Booting Wine prefix (~10s)…");
  // Wine's output goes to "wine.log" in the logs folder (the game's own goes to "eqgame.log"),
  // where a player or a helper can read it; the one before is kept as "wine.log.1".
  const fs::path wine_log = TRY(state_dir()) / wine_log_file_name;
  fs::path older_log = wine_log;
  older_log += ".1";
  ::rename(wine_log.c_str(), older_log.c_str());
  const SystemResult<FileDescriptor> log =
      FileDescriptor::open(wine_log, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  // Wine's first boot must not put windows of its own over the wizard: with the display drivers
  // off, its "configuration is being updated" notice has nowhere to show, and with mscoree and
  // mshtml off it does not offer to download Mono and Gecko, which the game does not use. Only
  // this boot runs so; the game starts with Wine's usual drivers.
  std::map<std::string, std::string> environment{
      {"WINEPREFIX", prefix.string()},
      {"WINEDEBUG", "-all"},
      {"WINEDLLOVERRIDES", "winemac.drv,winex11.drv=d;mscoree,mshtml="}};
  environment.insert(wine.environment.begin(), wine.environment.end());
  Result<ProcessExit> ended = run_and_wait({
      .program = wine.path,
      .arguments = {"wineboot", "--init"},
      .environment = std::move(environment),
      .output = log ? std::optional<int>(log->get()) : std::nullopt,
  });
  if (!ended) return fail("spawn wineboot: ", ended.error());
  if (ended->code != 0) {
    const std::string how = process_exit_text(*ended);
    emit_setup(events, step, "error", 0, 0, "wineboot ended with " + how);
    return fail("wineboot failed: it ended with " + how);
  }
  wait_for_registry(prefix / prefix_registry_file_name);
  emit_setup(events, step, "done", 1, 1, "Wine prefix ready");
  return {};
}

}  // namespace skarnwold
