#pragma once

// The shared harness of the extraction targets: each input is written as an archive into a
// workspace that also holds a sentinel folder, unpacked into a fresh destination beside it, and
// afterwards the surroundings must be exactly as they were.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "fuzz_check.h"

namespace skarnwold::fuzzing {

class ExtractionWorkspace {
 public:
  ExtractionWorkspace(const char* archive_name, const char* destination_name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "skarnwold-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "cannot make the workspace");
    root_ = pattern;
    archive_ = root_ / archive_name;
    destination_ = root_ / destination_name;
    std::filesystem::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "sentinel") << "untouched";
  }

  // The workspace goes with the process when it ends normally; after a finding it stays for a look.
  ~ExtractionWorkspace() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ExtractionWorkspace(const ExtractionWorkspace&) = delete;
  ExtractionWorkspace& operator=(const ExtractionWorkspace&) = delete;

  const std::filesystem::path& archive() const { return archive_; }
  const std::filesystem::path& destination() const { return destination_; }

  // Writes the input as the archive, makes an empty destination and notes the surroundings.
  void prepare(const std::uint8_t* data, std::size_t size) {
    std::filesystem::remove_all(destination_);
    std::filesystem::create_directories(destination_);
    std::ofstream file(archive_, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    file.close();
    before_ = surroundings();
  }

  // Aborts when anything outside the destination was added, removed or changed.
  void check_surroundings() const {
    check(surroundings() == before_, "an entry was written outside the destination");
    std::ifstream sentinel(root_ / "outside" / "sentinel");
    const std::string content((std::istreambuf_iterator<char>(sentinel)),
                              std::istreambuf_iterator<char>());
    check(content == "untouched", "the sentinel outside the destination changed");
    // The corpus names this absolute path; the walk only sees the workspace.
    check(!std::filesystem::exists(std::filesystem::symlink_status("/tmp/skarnwold-fuzz-absolute")),
          "an absolute entry was written");
  }

  // Aborts when anything under the destination leads out of it: an entry that is not a folder, a
  // regular file or (where `links_allowed`) a symbolic link, or a link whose target, resolved on
  // disk as the kernel would follow it (through the links beside it, ".." after a link included),
  // lies outside the destination. Links are never followed by the walk itself.
  void check_destination(bool links_allowed) const {
    namespace fs = std::filesystem;
    const fs::path inside = fs::canonical(destination_);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(destination_)) {
      const fs::file_status status = entry.symlink_status();
      if (fs::is_directory(status) || fs::is_regular_file(status)) continue;
      check(links_allowed && fs::is_symlink(status),
            "an entry became something other than a folder or a regular file");
      const fs::path target = fs::read_symlink(entry.path());
      check(target.is_relative(), "a link in the destination has an absolute target");
      std::error_code error;
      const fs::path resolved = fs::weakly_canonical(entry.path().parent_path() / target, error);
      // A loop of links inside the destination resolves nowhere, so it leads nowhere outside.
      if (error == std::errc::too_many_symbolic_link_levels) continue;
      check(!error && is_within(resolved, inside), "a link in the destination leads out of it");
    }
  }

 private:
  static bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto [folder_end, ignored] =
        std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end();
  }

  // Every path under the workspace except the destination's, links not followed. A regular file
  // carries its link count, so that a hard link made to it from the destination shows.
  std::set<std::string> surroundings() const {
    std::set<std::string> paths;
    for (auto walk = std::filesystem::recursive_directory_iterator(root_);
         walk != std::filesystem::recursive_directory_iterator(); ++walk) {
      if (walk->path() == destination_) {
        walk.disable_recursion_pending();
        continue;
      }
      const std::filesystem::file_status status = walk->symlink_status();
      std::string noted = walk->path().string();
      if (std::filesystem::is_symlink(status)) noted += "@";
      if (std::filesystem::is_regular_file(status)) {
        noted += "#" + std::to_string(walk->hard_link_count());
      }
      paths.insert(noted);
    }
    return paths;
  }

  std::filesystem::path root_;
  std::filesystem::path archive_;
  std::filesystem::path destination_;
  std::set<std::string> before_;
};

}  // namespace skarnwold::fuzzing
