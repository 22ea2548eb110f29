#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/assets.h"
#include "shell/bridge.h"

// The platform layer: the window with its web view, the URL opener, the relaunch and the one
// launcher per data folder. Each concern lives in one file chosen by CMake (window_gtk.cpp,
// url_opener_posix.cpp, relaunch_linux.cpp, launcher_instance_linux.cpp);
// a macOS build adds its own files behind the same declarations.
namespace skarnwold {

// The window as the launcher declares it. Sizes are logical points.
struct WindowSpec {
  std::string label = "main";
  std::string title = "Skarnwold";
  int width = 1360;
  int height = 860;
  int min_width = 1180;
  int min_height = 760;
  // Lets a WebDriver (WebKitWebDriver) take control of the window's web view. Only a test build
  // asked for it on its command line sets this.
  bool automation = false;
};

// The origin the page is served from; only this origin may send messages or be navigated to.
inline constexpr std::string_view page_origin = "skarnwold://app";

// Receives one message from the page and answers it through `respond`.
using MessageHandler = std::function<void(std::string_view message, Respond respond)>;

class Window {
 public:
  // Starts the window system and builds the window (not yet shown) with the page served from
  // `assets`, the PNG images of `icons` as its icons, and `interface_script` run before the
  // page's own scripts. Fails with the window system's text, such as "cannot open display".
  static Result<std::unique_ptr<Window>> create(const WindowSpec& spec,
                                                std::span<const PageAsset> assets,
                                                std::span<const PageAsset> icons,
                                                std::string interface_script);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Where page messages go. Set before run().
  void set_message_handler(MessageHandler handler);

  // Asked when the player closes the window: nothing lets it close; a text makes the window ask
  // first ("Quit while work is running?" with that text, and "Keep running" or "Quit"). The page is
  // asked to show the question in its own dialog; when it has not said within a moment that it
  // does, the window shows a dialog of its own. Set before run(); unset, the window closes at once.
  void set_close_question(std::function<std::string()> question);

  // Shows the window, centred, loads the page and runs the event loop until the window is closed
  // or quit() is called.
  void run();

  // Ends the event loop. May be called from any thread.
  void quit();

  // Brings the window to the front of the screen, as when the player starts the launcher a second
  // time. May be called from any thread.
  void present();

  // Shows the system's file picker over the window, titled `title`, and calls `chosen` on the
  // window's thread with the chosen file's path, or nothing when the player cancelled (or the
  // window is gone). May be called from any thread.
  using FileChosen = std::function<void(std::optional<std::string> path)>;
  void choose_file(const std::string& title, FileChosen chosen);

  // Tells the window system that the page has said it is ready: the window gets the property
  // _SKARNWOLD_PAGE_READY (CARDINAL 1), which scripts and tests wait for. May be called from any
  // thread.
  void mark_page_ready();

  // Puts a text on the system clipboard. May be called from any thread.
  void copy_text(const std::string& text);

  // The page's word on a quit question the window put to it ("shown", "quit" or "keep"; see
  // set_close_question). May be called from any thread.
  void answer_quit_question(std::uint64_t number, const std::string& answer);

  // Hands an event to the page's listeners. May be called from any thread; the event reaches the
  // web view on the window's thread, in the order sent. Dropped once the window is gone.
  void send_event(std::string_view event, const Json& payload);

 private:
  struct State;
  explicit Window(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One launcher per data folder: the first holds the lock file ".launcher.lock" in the folder and
// listens on the socket "launcher.socket" beside it; a later one asks it to show its window.
class LauncherInstance {
 public:
  // Claims `folder` for this launcher. Gives the claim when this is the only launcher on it;
  // nothing after another launcher that holds it was asked to show its window and said it would.
  // Fails with "another launcher uses this data folder and does not answer" when the holder
  // stays silent, or with the system's words when the lock or the socket cannot be made.
  static Result<std::optional<LauncherInstance>> claim(const std::filesystem::path& folder);

  LauncherInstance(LauncherInstance&&) noexcept;
  LauncherInstance& operator=(LauncherInstance&&) noexcept;
  ~LauncherInstance();

  // Answers the requests of later launchers on the GTK thread, calling `present` for each. Call
  // once, before the window runs.
  void serve(std::function<void()> present);

  // Lets go of the folder (the socket and then the lock) so that a launcher started now becomes
  // the first, as the relaunch after an update needs.
  void release();

 private:
  struct State;
  explicit LauncherInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Shows an http or https address in the player's browser (the SKARNWOLD_OPEN_PROGRAM setting,
// started and never awaited). Any other kind of address is refused.
Status open_in_browser(const std::string& url);

// The launcher's executable as it was when the program started.
std::filesystem::path running_executable();

// Starts the installed launcher at `executable` as a new process.
Status start_launcher(const std::filesystem::path& executable);

}  // namespace skarnwold
