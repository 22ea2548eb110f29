#include "setup/wine_prefix.h"

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "outside/settings.h"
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

std::string exit_code_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

Status setup_wine_prefix(const EventSink& events) {
  const fs::path wine = TRY(whisky_wine_bin());
  if (!path_exists(wine)) {
    return fail("Whisky's wine64 not found. Install Whisky from " +
                settings::whisky_download_url() + " first.");
  }
  const fs::path prefix = TRY(data_dir()) / prefix_folder_name;
  if (Status created = create_folders(prefix); !created) {
    return fail("create prefix dir: " + created.error().message);
  }

  emit_setup(events, step, "initializing", 0, 0, "Booting Wine prefix (~10s)…");
  // Wine's own output stays on the launcher's streams; only the game's goes to "eqgame.log".
  Result<ProcessExit> ended = run_and_wait({
      .program = wine,
      .arguments = {"wineboot", "--init"},
      .environment = {{"WINEPREFIX", prefix.string()}, {"WINEDEBUG", "-all"}},
  });
  if (!ended) return fail("spawn wineboot: " + ended.error().message);
  if (ended->code != 0) {
    const std::string code = exit_code_text(ended->code);
    emit_setup(events, step, "error", 0, 0, "wineboot exited " + code);
    return fail("wineboot failed (exit " + code + ")");
  }
  wait_for_registry(prefix / prefix_registry_file_name);
  emit_setup(events, step, "done", 1, 1, "Wine prefix ready");
  return {};
}

}  // namespace skarnwold
