// skarnwold-launcher: the launcher's window on its embedded page, with the command dispatcher as
// the page's one command handler. Reads no configuration. A production build ignores its
// arguments; a test build takes "--automation", which WebKitWebDriver passes when it starts the
// launcher for the end-to-end tests.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "commands/dispatcher.h"
#include "outside/settings.h"
#include "shell/launcher_shell.h"

int main(int argc, char** argv) {
  const bool automation = skarnwold::settings::is_test_build() && argc == 2 &&
                          std::string_view(argv[1]) == "--automation";
  const int status = skarnwold::run_shell({.assets = skarnwold::page_assets(),
                                           .commands = skarnwold::dispatch,
                                           .icons = skarnwold::icon_assets(),
                                           .automation = automation,
                                           .start_session = skarnwold::start_session_log});
  // Tasks still running are abandoned with the process, and started programs keep running: end
  // here without running destructors under the feet of worker threads.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
