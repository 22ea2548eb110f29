// skarnwold-launcher: the launcher's window on its embedded page, with the command dispatcher as
// the page's one command handler. Takes no arguments and reads no configuration.
#include <cstdio>
#include <cstdlib>

#include "shell/dispatcher.h"
#include "shell/launcher_shell.h"

int main() {
  const int status = skarnwold::run_shell({.assets = skarnwold::page_assets(),
                                           .commands = skarnwold::dispatch,
                                           .icons = skarnwold::icon_assets()});
  // Tasks still running are abandoned with the process, and started programs keep running: end
  // here without running destructors under the feet of worker threads.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
