#include "base/chunker.h"

#include <array>
#include <string>

#include "base/file_descriptor.h"
#include "base/text.h"

namespace skarnwold {
namespace {

// SplitMix64: a fixed sequence of well-mixed numbers, so that the gear table is written down by
// its seed rather than as 256 literals. Changing the seed changes every boundary.
constexpr std::uint64_t split_mix(std::uint64_t& state) {
  std::uint64_t value = (state += 0x9E3779B97F4A7C15ull);
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x536B61726E776F6Cull;  // "Skarnwol"
  for (std::uint64_t& entry : table) entry = split_mix(state);
  return table;
}

constexpr std::array<std::uint64_t, 256> gear = make_gear_table();

// The hash shifts left once a byte, so its top bits depend on the last 64 bytes and its low bits
// only on the last few: the masks test top bits. Before the average size a cut needs 18 zero bits
// (rare), after it 14 (common): chunk sizes bunch around the average instead of spreading out.
constexpr std::uint64_t top_bits(int count) {
  return ~0ull << (64 - count);
}
constexpr std::uint64_t mask_before_average = top_bits(18);
constexpr std::uint64_t mask_after_average = top_bits(14);

// Files are read in blocks this large; each refill moves less than one maximum chunk.
constexpr std::size_t read_block_size = 4 * 1024 * 1024;

}  // namespace

std::size_t next_chunk_size(std::string_view data) {
  std::size_t end = data.size();
  if (end <= chunk_size_minimum) return end;
  if (end > chunk_size_maximum) end = chunk_size_maximum;
  const std::size_t normal = end < chunk_size_average ? end : chunk_size_average;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::uint64_t hash = 0;
  std::size_t index = chunk_size_minimum;
  for (; index < normal; ++index) {
    hash = (hash << 1) + gear[bytes[index]];
    if ((hash & mask_before_average) == 0) return index + 1;
  }
  for (; index < end; ++index) {
    hash = (hash << 1) + gear[bytes[index]];
    if ((hash & mask_after_average) == 0) return index + 1;
  }
  return end;
}

std::vector<std::size_t> chunk_sizes(std::string_view data) {
  std::vector<std::size_t> sizes;
  while (!data.empty()) {
    const std::size_t size = next_chunk_size(data);
    sizes.push_back(size);
    data.remove_prefix(size);
  }
  return sizes;
}

Status for_each_chunk(int descriptor, const std::function<Status(std::string_view)>& chunk) {
  std::string buffer(read_block_size + chunk_size_maximum, '\0');
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t offset = 0;
  bool at_end = false;
  while (true) {
    if (!at_end && end - begin < chunk_size_maximum) {
      // Keep the unread rest at the front and fill up behind it.
      buffer.replace(0, end - begin, buffer, begin, end - begin);
      end -= begin;
      begin = 0;
      while (!at_end && end < buffer.size()) {
        SystemResult<std::size_t> read = read_some_at(
            descriptor, std::span<char>(buffer.data() + end, buffer.size() - end), offset);
        if (!read) return fail_system("read: ", read.error());
        if (*read == 0) at_end = true;
        end += *read;
        offset += *read;
      }
    }
    if (begin == end) return {};
    const std::size_t size = next_chunk_size(std::string_view(buffer.data() + begin, end - begin));
    TRY_STATUS(chunk(std::string_view(buffer.data() + begin, size)));
    begin += size;
  }
}

}  // namespace skarnwold
