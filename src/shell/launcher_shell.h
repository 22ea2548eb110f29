#pragma once

#include <functional>
#include <span>

#include "shell/assets.h"
#include "shell/bridge.h"

namespace skarnwold {

// What differs between the launcher and a test program built on the same shell.
struct ShellSetup {
  std::span<const PageAsset> assets;
  CommandHandler commands;
  // PNG images the window system may show for the window; none is fine.
  std::span<const PageAsset> icons;
  // Hand the window to a WebDriver (see WindowSpec::automation).
  bool automation = false;
  // Run once this launcher is the one on its data folder, before the window opens; optional.
  std::function<void()> start_session;
};

// Builds the shell's configuration (identity, window, page interface, the URL opener, self-update
// and process plug-ins) and runs the window until it closes. Returns the exit status: 0 after the
// window closed, or 101 after a one-line message on standard error when the configuration or the
// window system failed.
int run_shell(const ShellSetup& setup);

}  // namespace skarnwold
