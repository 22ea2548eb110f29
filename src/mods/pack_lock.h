#pragma once

#include <filesystem>

#include "base/result.h"

namespace skarnwold {

// Keeps one pack folder to a single download at a time. The lock is the system's advisory lock
// on the folder itself: it holds between threads and between launcher processes alike, adds no
// file to the folder, and is released when the holder is destroyed or its process ends.
class PackLock {
 public:
  // Takes the lock without waiting. Fails with "a download of this pack is already running" when
  // another holder has it, or with "lock pack dir: " and the system's text.
  static Result<PackLock> acquire(const std::filesystem::path& folder);

  PackLock(PackLock&& other) noexcept;
  PackLock& operator=(PackLock&&) = delete;
  ~PackLock();

 private:
  explicit PackLock(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

}  // namespace skarnwold
