/*
 * Wraps POSIX file descriptors in an owner that closes them, and gathers the loops around open,
 * read, write and poll. Failures come back as errno values inside SystemResult instead of
 * exceptions. The value -1 marks an object that owns nothing, and moving, closing and destroying
 * all rely on it so that a descriptor is closed once. The free functions serve raw descriptors
 * that someone else closes, and some members simply forward to them. Positioned calls leave the
 * descriptor's current offset alone, while write_all and read_some advance it.
 */
#include "base/file_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace skarnwold {

// The source is left at -1, so its destructor closes nothing and the descriptor has one owner.
FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number, which the
  // system may hand out again. The descriptor held before is closed without reporting an error;
  // call close() first where a late write error matters.
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

SystemResult<FileDescriptor> FileDescriptor::open(const std::filesystem::path& path, int flags,
                                                  mode_t mode) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(ENOENT);
  for (;;) {
    // O_CLOEXEC is set in the open itself, so no other thread can fork and exec between the open
    // and a later fcntl and leak the descriptor into the child.
    const int descriptor = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (descriptor >= 0) return FileDescriptor(descriptor);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SystemResult<FileDescriptor> FileDescriptor::open_at(const FileDescriptor& folder,
                                                     const std::filesystem::path& relative,
                                                     int flags, mode_t mode) {
  if (relative.native().find('\0') != std::string::npos) return std::unexpected(ENOENT);
  for (;;) {
    const int descriptor = ::openat(folder.get(), relative.c_str(), flags | O_CLOEXEC, mode);
    if (descriptor >= 0) return FileDescriptor(descriptor);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// A short write drops what was taken and goes round again: if 4 of 10 bytes are accepted, the next
// call offers the remaining 6. After an error, part of the bytes may already be written, and the
// count is not reported.
SystemResult<void> write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

// The buffer shrinks from the front as the offset grows by the same count, which keeps each byte
// at its place. On failure the start of the buffer may already be overwritten.
SystemResult<void> read_exactly_at(int descriptor, std::span<char> buffer, std::uint64_t offset) {
  while (!buffer.empty()) {
    const ssize_t count =
        ::pread(descriptor, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // End of file sets no errno, so EIO stands in for it. An empty buffer succeeds without
    // reading.
    if (count == 0) return std::unexpected(EIO);
    buffer = buffer.subspan(static_cast<std::size_t>(count));
    offset += static_cast<std::uint64_t>(count);
  }
  return {};
}

// Only an interruption is repeated, not a short read, so a caller that wants a full buffer must
// call again with a later offset until it gets 0.
SystemResult<std::size_t> read_some_at(int descriptor, std::span<char> buffer,
                                       std::uint64_t offset) {
  for (;;) {
    const ssize_t count =
        ::pread(descriptor, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SystemResult<void> FileDescriptor::write_all(std::string_view bytes) const {
  // The namespace is spelled out because the member of the same name hides the free function;
  // unqualified, the call would not find it.
  return skarnwold::write_all(descriptor_, bytes);
}

SystemResult<void> FileDescriptor::write_all_at(std::string_view bytes,
                                                std::uint64_t offset) const {
  while (!bytes.empty()) {
    const ssize_t count =
        ::pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
    offset += static_cast<std::uint64_t>(count);
  }
  return {};
}

SystemResult<std::size_t> FileDescriptor::read_some(std::span<char> buffer) const {
  for (;;) {
    const ssize_t count = ::read(descriptor_, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SystemResult<std::size_t> FileDescriptor::read_some_until(
    std::span<char> buffer, std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    // The time left is worked out afresh on each pass, so interruptions cannot extend the
    // deadline. Rounding up matters for the last fraction: 0.3 ms left waits 1 ms, where rounding
    // down would give 0 and report a timeout early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(ETIMEDOUT);
    pollfd wait{descriptor_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(errno);
    // poll also returns a positive count for a hang-up or an error, and the read then turns that
    // into 0 or an errno. A count of 0 goes round again, where the deadline check ends the loop.
    if (ready > 0) return read_some(buffer);
  }
}

SystemResult<void> FileDescriptor::read_exactly_at(std::span<char> buffer,
                                                   std::uint64_t offset) const {
  return skarnwold::read_exactly_at(descriptor_, buffer, offset);
}

SystemResult<void> FileDescriptor::sync() const {
  if (::fsync(descriptor_) != 0) return std::unexpected(errno);
  return {};
}

SystemResult<void> FileDescriptor::close() {
  // The member is cleared before the system call, so neither the destructor nor a second close()
  // can touch a number that may by then belong to another file. Closing an empty object succeeds.
  const int descriptor = std::exchange(descriptor_, -1);
  // Linux closes the descriptor even when close() reports EINTR, so it is never repeated.
  if (descriptor >= 0 && ::close(descriptor) != 0 && errno != EINTR) return std::unexpected(errno);
  return {};
}

}  // namespace skarnwold
