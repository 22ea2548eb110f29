#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"

// Content-defined chunking (FastCDC: a gear rolling hash with normalised chunking). Boundaries
// depend only on the bytes near them, so inserting or removing bytes in a file moves only the
// boundaries around the edit and every other chunk keeps its content. The publishing tool and the
// launcher must cut the same bytes the same way forever: the gear table, the masks and the sizes
// below are part of the patch host's format.
namespace skarnwold {

// No chunk is shorter than this except the last of a file.
inline constexpr std::size_t chunk_size_minimum = 16 * 1024;
// Cuts become likely from here on (about 64 KiB on average over varied data).
inline constexpr std::size_t chunk_size_average = 64 * 1024;
// No chunk is longer than this.
inline constexpr std::size_t chunk_size_maximum = 256 * 1024;

// The length of the chunk that starts at data's first byte. `data` must reach at least
// chunk_size_maximum bytes beyond that start unless it holds the rest of the file. Never 0 for
// non-empty data.
std::size_t next_chunk_size(std::string_view data);

// The lengths of the chunks of a whole byte string, in order.
std::vector<std::size_t> chunk_sizes(std::string_view data);

// Reads the whole file open at `descriptor` (from its start; its offset is not used) in blocks, and
// calls `chunk` with each chunk's bytes in order (the view lives until the call returns). A failed
// call ends the walk with its error; a failed read with "read: " and the system's text. An empty
// file has no chunks.
Status for_each_chunk(int descriptor, const std::function<Status(std::string_view)>& chunk);

}  // namespace skarnwold
