#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace skarnwold {

// An append-only log of lines, bounded in size: when the file passes `limit` bytes it becomes
// NAME.1 (replacing an older one) and a fresh file starts, so at most about twice the limit is ever
// kept. Each line gets a UTC time stamp, and line ends inside a line become " | ". Lines from
// several threads never interleave. A failure to write is ignored: a log must never stop the
// launcher.
class LogFile {
 public:
  LogFile(std::filesystem::path path, std::uint64_t limit);

  void write(std::string_view line);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::uint64_t limit_;
  std::mutex mutex_;
};

}  // namespace skarnwold
