#include "base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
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

std::string LogFile::stamped(std::string_view line) {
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
  return text;
}

void LogFile::write(std::string_view line) {
  const std::string text = stamped(line);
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

std::string read_log_tail(const std::filesystem::path& path, std::uint64_t bytes) {
  SystemResult<FileDescriptor> file = FileDescriptor::open(path, O_RDONLY);
  if (!file) return {};
  struct stat status {};
  if (::fstat(file->get(), &status) != 0 || status.st_size <= 0) return {};
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t start = size > bytes ? size - bytes : 0;
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  SystemResult<std::size_t> read = read_some_at(file->get(), tail, start);
  if (!read) return {};
  tail.resize(*read);
  if (start > 0) tail.erase(0, std::min(tail.size(), tail.find('\n') + 1));
  return tail;
}

namespace {

// Everything the fatal-signal handler touches, composed before any signal can come.
struct FatalSignalNote {
  int signal;
  const char* name;
  std::array<char, 512> line{};
  std::size_t length = 0;
  struct sigaction previous {};
};
std::array<FatalSignalNote, 5> fatal_signal_notes{{
    {SIGSEGV, "SIGSEGV"},
    {SIGBUS, "SIGBUS"},
    {SIGABRT, "SIGABRT"},
    {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},
}};
int fatal_signal_log = -1;
// Set by the first fatal signal: a handler handed the signal on to may end in another one (a
// sanitizer's report ends in abort()), and the log needs the first only.
volatile std::sig_atomic_t fatal_signal_noted = 0;

void on_fatal_signal(int signal) {
  for (FatalSignalNote& note : fatal_signal_notes) {
    if (note.signal != signal) continue;
    if (fatal_signal_noted == 0) {
      fatal_signal_noted = 1;
      // One write, no loop: a short or failed write cannot be helped from here.
      const ssize_t written = ::write(fatal_signal_log, note.line.data(), note.length);
      (void)written;
    }
    ::sigaction(signal, &note.previous, nullptr);
    break;
  }
  ::raise(signal);
}

}  // namespace

void note_fatal_signals_in(const std::filesystem::path& path, std::string_view prefix) {
  if (fatal_signal_log >= 0) return;
  SystemResult<FileDescriptor> file =
      FileDescriptor::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  if (!file) return;
  // Never closed: the handler may need it until the last instruction of the program.
  fatal_signal_log = (new FileDescriptor(std::move(*file)))->get();
  for (FatalSignalNote& note : fatal_signal_notes) {
    std::string line(prefix);
    line += ' ';
    line += note.name;
    line += '\n';
    note.length = std::min(line.size(), note.line.size());
    std::copy_n(line.data(), note.length, note.line.data());
    struct sigaction action {};
    action.sa_handler = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // The handler runs with the signal unblocked, so that raising it again ends the program at
    // once.
    action.sa_flags = SA_NODEFER | SA_ONSTACK;
    ::sigaction(note.signal, &action, &note.previous);
  }
}

}  // namespace skarnwold
