#pragma once

// A temporary home folder for the Linux flavour: the XDG folders left to their defaults under the
// home, a folder of programs put first on PATH where a stand-in Wine can stand, no system Wine
// unless a test names one, and an os-release file the test writes.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "whisky_home.h"

namespace skarnwold::testing {

class LinuxHome {
 public:
  LinuxHome() {
    std::filesystem::create_directories(bin());
    write_text(os_release(), "ID=debian\n");
  }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data() const { return home_ / ".local/share/skarnwold"; }
  std::filesystem::path state() const { return home_ / ".local/state/skarnwold"; }
  std::filesystem::path cache() const { return home_ / ".cache/skarnwold"; }
  std::filesystem::path game() const { return data() / "everquest_rof2"; }
  std::filesystem::path bin() const { return home_ / "bin"; }
  std::filesystem::path os_release() const { return home_ / "os-release"; }
  std::filesystem::path wine_record(const std::filesystem::path& wine) const {
    return wine.parent_path() / "last-run";
  }

  // Puts a stand-in Wine (fake_wine_script) at `path` (default: "wine64" in the PATH folder).
  std::filesystem::path install_fake_wine(std::filesystem::path path = {},
                                          const std::string& ending = "exit 0") const {
    if (path.empty()) path = bin() / "wine64";
    std::filesystem::create_directories(path.parent_path());
    write_text(path, fake_wine_script(ending));
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The settings every run gets: the Linux flavour, the XDG variables empty (so the defaults under
  // this home count, whatever the test's own environment says), PATH with this home's programs
  // first and then the system's tools for the stand-in's script, and no system Wine.
  std::map<std::string, std::string> environment(
      std::map<std::string, std::string> extra = {}) const {
    extra.emplace("SKARNWOLD_PLATFORM", "linux");
    extra.emplace("XDG_DATA_HOME", "");
    extra.emplace("XDG_STATE_HOME", "");
    extra.emplace("XDG_CACHE_HOME", "");
    extra.emplace("PATH", bin().string() + ":/usr/local/bin:/usr/bin:/bin");
    extra.emplace("SKARNWOLD_SYSTEM_WINE", (home_ / "no-system-wine").string());
    extra.emplace("SKARNWOLD_OS_RELEASE_FILE", os_release().string());
    extra.emplace("SKARNWOLD_WINE_DOWNLOAD_URL", "https://wine.test/download");
    extra.emplace("SKARNWOLD_LOGIN_SERVER", "login.test:5999");
    return extra;
  }

  InvokeOutcome invoke(const std::vector<std::string>& arguments,
                       std::map<std::string, std::string> extra = {}) const {
    return invoke_outcome(run_invoke(home(), arguments, environment(std::move(extra))));
  }

 private:
  TempDir home_;
};

}  // namespace skarnwold::testing
