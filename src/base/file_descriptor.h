#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

namespace skarnwold {

// The outcome of a system call: its value, or the system's error number (errno). Callers word the
// error themselves, usually as their own prefix plus system_error_text(number).
template <typename T>
using SystemResult = std::expected<T, int>;

// The loops themselves, for a descriptor that another owner closes (a library's, say).
SystemResult<void> write_all(int descriptor, std::string_view bytes);
SystemResult<void> read_exactly_at(int descriptor, std::span<char> buffer, std::uint64_t offset);
// Reads up to buffer.size() bytes at `offset`; 0 means the end of the file.
SystemResult<std::size_t> read_some_at(int descriptor, std::span<char> buffer,
                                       std::uint64_t offset);

// An open file descriptor, closed when the object is destroyed. Every read and write loop that
// the launcher needs lives here once: interrupted calls (EINTR) are repeated and short transfers
// continued, so callers see a whole transfer or an error number.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  // open(2) with O_CLOEXEC added. A path holding a NUL byte fails with ENOENT: the system would
  // only see the part before it.
  static SystemResult<FileDescriptor> open(const std::filesystem::path& path, int flags,
                                           mode_t mode = 0666);
  // openat(2) relative to the folder `folder`, with O_CLOEXEC added.
  static SystemResult<FileDescriptor> open_at(const FileDescriptor& folder,
                                              const std::filesystem::path& relative, int flags,
                                              mode_t mode = 0666);

  bool is_open() const { return descriptor_ >= 0; }
  int get() const { return descriptor_; }

  // Writes every byte, at the current offset.
  SystemResult<void> write_all(std::string_view bytes) const;
  // Writes every byte at `offset`, leaving the current offset alone.
  SystemResult<void> write_all_at(std::string_view bytes, std::uint64_t offset) const;
  // Reads up to buffer.size() bytes at the current offset; 0 means the end of the file.
  SystemResult<std::size_t> read_some(std::span<char> buffer) const;
  // Waits until the descriptor (a socket or a pipe, say) has something to read, but no later than
  // `deadline`, and reads up to buffer.size() bytes of it; 0 means the other end closed. Fails
  // with ETIMEDOUT when nothing came in time.
  SystemResult<std::size_t> read_some_until(std::span<char> buffer,
                                            std::chrono::steady_clock::time_point deadline) const;
  // Reads exactly buffer.size() bytes at `offset`; fails with EIO when the file ends first.
  SystemResult<void> read_exactly_at(std::span<char> buffer, std::uint64_t offset) const;
  // Flushes the file's data to the disk.
  SystemResult<void> sync() const;
  // Closes now, reporting a delayed write error that only shows up at the close. The descriptor is
  // closed whatever the outcome.
  SystemResult<void> close();

 private:
  int descriptor_ = -1;
};

}  // namespace skarnwold
