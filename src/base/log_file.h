#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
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

  // The line as write() would put it in the file, time stamp and newline included.
  static std::string stamped(std::string_view line);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::uint64_t limit_;
  std::mutex mutex_;
};

// The last `bytes` bytes of a log file from its first whole line (all of it when shorter); empty
// when the file cannot be read.
std::string read_log_tail(const std::filesystem::path& path, std::uint64_t bytes);

// Makes a fatal signal (SIGSEGV, SIGBUS, SIGABRT, SIGILL or SIGFPE) leave one line in the log at
// `path` before it ends the program: "<prefix> <signal name>\n". A signal handler may do almost
// nothing safely, so the file is opened now and every line composed now; the handler only
// write(2)s its line and then raises the signal again under the action that was there before
// (the default for the launcher, which ends the program as the signal would have). Call once; the
// descriptor stays open until the program ends. When the log is rotated later the line lands in
// the older file, which is where the session's other lines are. Fails silently, like the log.
void note_fatal_signals_in(const std::filesystem::path& path, std::string_view prefix);

}  // namespace skarnwold
