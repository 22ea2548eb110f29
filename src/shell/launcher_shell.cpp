#include "shell/launcher_shell.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "outside/settings.h"
#include "paths/paths.h"
#include "selfupdate/release.h"
#include "shell/platform.h"

namespace skarnwold {
namespace {

// The self-update plug-in. It remembers each release it offered, so that the page's
// downloadAndInstall() installs exactly what its check showed. Checks run on worker threads.
class Updater {
 public:
  Updater(std::string endpoint, std::optional<selfupdate::PublicKey> key)
      : endpoint_(std::move(endpoint)), key_(std::move(key)) {}

  Result<Json> check() {
    // Without a key nothing could be installed, so nothing is offered.
    if (!key_) return fail("update check: this build has no update key");
    std::optional<selfupdate::Release> release = TRY(
        selfupdate::check_for_update(endpoint_, settings::version, selfupdate::platform_name()));
    if (!release) return Json(nullptr);
    Json offer = Json::object();
    offer["available"] = true;
    offer["version"] = release->version;
    offer["currentVersion"] = settings::version;
    // A launcher the system's package manager installed is updated by it, not by itself.
    offer["managed"] = !selfupdate::can_replace_executable(running_executable());
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    offer["id"] = id;
    offered_.emplace(id, std::move(*release));
    return offer;
  }

  Status install(std::uint64_t id) {
    std::optional<selfupdate::Release> release;
    {
      std::lock_guard lock(mutex_);
      if (auto found = offered_.find(id); found != offered_.end()) release = found->second;
    }
    if (!release) return fail("update install: no such update was offered");
    if (!key_) return fail("update install: this build has no update key");
    if (!selfupdate::can_replace_executable(running_executable())) {
      return fail(
          "update install: this launcher was installed by the system's package manager, which "
          "installs the new version");
    }
    return selfupdate::download_and_install(*release, *key_, running_executable(),
                                            settings::version);
  }

 private:
  std::string endpoint_;
  std::optional<selfupdate::PublicKey> key_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, selfupdate::Release> offered_;
};

int start_failure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 101;
}

// A quit while a download or a patch runs stops it the way Cancel does, and waits a moment for it
// to end: a download writes down what it needs to resume only when it ends, and the quit question
// promised that what has arrived is kept for next time. Unpacking and the Wine prefix are not
// stopped; the wait is bounded so that a quit never hangs on them.
void stop_downloads(const Bridge& bridge) {
  const auto downloading = [&bridge] {
    for (const std::string& kind : bridge.running_work()) {
      if (kind == "download_base_client" || kind == "download_mod_pack" ||
          kind == "apply_updates") {
        return true;
      }
    }
    return false;
  };
  if (!downloading()) return;
  cancel_all_work();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (downloading() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int run_shell(const ShellSetup& setup) {
  // The configuration: everything fixed at build time, checked before any window appears.
  std::optional<selfupdate::PublicKey> update_key;
  if (const std::string configured = settings::update_pubkey(); !configured.empty()) {
    Result<selfupdate::PublicKey> key = selfupdate::decode_update_key(configured);
    if (!key) {
      return start_failure("the embedded application configuration failed during creation: " +
                           key.error().message);
    }
    update_key = *key;
  }
  const WindowSpec spec{.automation = setup.automation};
  const PageSettings page_settings{.login_server = settings::login_server(),
                                   .site_base_url = settings::site_base_url(),
                                   .discord_invite_url = settings::discord_invite_url()};
  // Read now: once an update has replaced the file, the running one has no name left.
  (void)running_executable();

  // One launcher per data folder: a second start shows the first one's window and ends here,
  // before it builds a window of its own. Without a data folder the commands say what is wrong,
  // so the launcher opens all the same.
  std::optional<LauncherInstance> instance;
  if (Result<std::filesystem::path> folder = data_dir(); folder) {
    Result<std::optional<LauncherInstance>> claimed = LauncherInstance::claim(*folder);
    if (!claimed) return start_failure(claimed.error().message);
    if (!*claimed) return 0;
    instance = std::move(*claimed);
  }
  if (setup.start_session) setup.start_session();

  Result<std::unique_ptr<Window>> created =
      Window::create(spec, setup.assets, setup.icons, page_interface_script(page_settings));
  if (!created) return start_failure("running the application failed: " + created.error().message);
  Window& window = **created;

  // Plug-ins, in the order the shell registers them: URL opener, self-update, process.
  auto updater = std::make_shared<Updater>(settings::launcher_update_endpoint(), update_key);
  ShellPlugins plugins{
      .open_url = [](const std::string& url) { return open_in_browser(url); },
      .check_update = [updater] { return updater->check(); },
      .install_update = [updater](std::uint64_t id) { return updater->install(id); },
      .relaunch = [&window, &instance]() -> Status {
        // The new launcher must find the data folder free, or it would only show this window.
        if (instance) instance->release();
        Status started = start_launcher(running_executable());
        if (!started) {
          // Still the one launcher on the folder, as far as it can be.
          if (Result<std::filesystem::path> folder = data_dir(); folder && instance) {
            Result<std::optional<LauncherInstance>> again = LauncherInstance::claim(*folder);
            instance.reset();
            if (again && *again) {
              instance = std::move(*again);
              instance->serve([&window] { window.present(); });
            }
          }
          return started;
        }
        window.quit();
        return {};
      },
      .choose_file =
          [&window](const std::string& title,
                    std::function<void(std::optional<std::string>)> chosen) {
            window.choose_file(title, std::move(chosen));
          },
      .page_ready = [&window] { window.mark_page_ready(); },
      .copy_text = [&window](const std::string& text) -> Status {
        window.copy_text(text);
        return {};
      },
      .quit_answer =
          [&window](std::uint64_t question, const std::string& answer) {
            window.answer_quit_question(question, answer);
          },
  };
  TaskRuntime tasks;
  CommandContext context{
      .events = [&window](std::string_view event,
                          const Json& payload) { window.send_event(event, payload); },
      .tasks = &tasks,
  };
  const Bridge bridge(setup.commands, std::move(plugins), std::move(context));
  window.set_message_handler([&bridge](std::string_view message, Respond respond) {
    bridge.handle_message(message, std::move(respond));
  });
  window.set_close_question([&bridge] { return quit_question_text(bridge.running_work()); });
  if (instance) instance->serve([&window] { window.present(); });
  window.run();
  stop_downloads(bridge);
  return 0;
}

}  // namespace skarnwold
