#pragma once

#include <cstdint>

// Asking the system to start writing a file's new bytes to the disk while more are still being
// written, so that the flush before the file's rename finds little left to wait for: the disk works
// beside the writer instead of after it.
namespace skarnwold {

// Starts writing `length` bytes at `offset` of the open file to the disk, without waiting for
// them. Durability still comes from the flush alone; where the system offers no such request
// (or it fails) nothing happens.
void start_writeback(int descriptor, std::uint64_t offset, std::uint64_t length);

}  // namespace skarnwold
