#include "base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/file_descriptor.h"

namespace skarnwold {
namespace {

// "2026-12-15T21:22:23.456Z"
std::string time_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(milliseconds));
  return text;
}

}  // namespace

LogFile::LogFile(std::filesystem::path path, std::uint64_t limit)
    : path_(std::move(path)), limit_(limit) {}

void LogFile::write(std::string_view line) {
  std::string text = time_stamp() + " ";
  // One entry stays one line, whatever it quotes: a run of line ends (an error text's blank line
  // before its details) becomes " | ".
  bool in_break = false;
  for (const char character : line) {
    const bool line_end = character == '\n' || character == '\r';
    if (line_end && !in_break) text += " | ";
    if (!line_end) text += character;
    in_break = line_end;
  }
  text += '\n';
  std::lock_guard lock(mutex_);
  struct stat status;
  if (::lstat(path_.c_str(), &status) == 0 &&
      static_cast<std::uint64_t>(status.st_size) + text.size() > limit_) {
    std::filesystem::path older = path_;
    older += ".1";
    std::rename(path_.c_str(), older.c_str());
  }
  // O_APPEND keeps a line whole even when another launcher process writes the same file.
  SystemResult<FileDescriptor> file =
      FileDescriptor::open(path_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  if (file) (void)file->write_all(text);
}

}  // namespace skarnwold
