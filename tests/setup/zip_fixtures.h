#pragma once

// Archives for the unpacking tests, made with Info-ZIP's zip and edited with its zipnote.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace skarnwold::testing {
namespace fs = std::filesystem;

// Zips `names` (relative to `folder`) with Info-ZIP's zip into `archive`.
inline void zip_with_info_zip(const fs::path& folder, const fs::path& archive,
                              const std::vector<std::string>& names) {
  std::vector<std::string> arguments{"-c", "cd \"$0\" && exec zip -q \"$@\"", folder.string(),
                                     archive.string()};
  arguments.insert(arguments.end(), names.begin(), names.end());
  ASSERT_EQ(run_program("/bin/sh", arguments).exit_code, 0);
}

// Renames entries with zipnote, for names that zip itself would never store.
inline void rename_entries(const fs::path& archive,
                           const std::map<std::string, std::string>& renames) {
  const ProgramRun listing = run_program("/usr/bin/zipnote", {archive.string()});
  ASSERT_EQ(listing.exit_code, 0);
  std::string edited;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    edited += line + "\n";
    if (line.starts_with("@ ") && renames.contains(line.substr(2))) {
      edited += "@=" + renames.at(line.substr(2)) + "\n";
    }
  }
  const fs::path script = archive.string() + ".notes";
  write_text(script, edited);
  ASSERT_EQ(run_program("/bin/sh", {"-c", "exec zipnote -w \"$0\" < \"$1\"", archive.string(),
                                    script.string()})
                .exit_code,
            0);
}

// Replaces every occurrence of `from` in the archive's bytes with `to` (same length).
inline void patch_bytes(const fs::path& archive, const std::string& from, const std::string& to) {
  std::string bytes = read_text(archive);
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) {
    bytes.replace(at, from.size(), to);
  }
  write_text(archive, bytes);
}

}  // namespace skarnwold::testing
