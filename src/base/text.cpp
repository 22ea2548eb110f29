#include "base/text.h"

#include <cstdint>
#include <cstring>
#include <system_error>

namespace skarnwold {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or of the maximal ill-formed
// prefix as a negative number (at least -1), following Unicode's "maximal subpart" rule.
int utf8_sequence(std::string_view bytes, char32_t* code_point) {
  auto byte = [&](size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  int length;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int index = 1; index < length; ++index) {
    if (static_cast<size_t>(index) >= bytes.size()) return -index;
    const std::uint8_t next = byte(static_cast<size_t>(index));
    const std::uint8_t lowest = index == 1 ? low : 0x80;
    const std::uint8_t highest = index == 1 ? high : 0xBF;
    if (next < lowest || next > highest) return -index;
    value = (value << 6) | (next & 0x3Fu);
  }
  *code_point = value;
  return length;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    char32_t code_point;
    const int length = utf8_sequence(bytes, &code_point);
    if (length < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(length));
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t code_point;
    const int length = utf8_sequence(bytes, &code_point);
    if (length > 0) {
      text.append(bytes.substr(0, static_cast<size_t>(length)));
      bytes.remove_prefix(static_cast<size_t>(length));
    } else {
      text.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<size_t>(-length));
    }
  }
  return text;
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading white space: decode forwards.
  while (!text.empty()) {
    char32_t code_point;
    const int length = utf8_sequence(text, &code_point);
    if (length < 0 || !is_unicode_whitespace(code_point)) break;
    text.remove_prefix(static_cast<size_t>(length));
  }
  // Trailing white space: find the start of the last code point, then decode it.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    char32_t code_point;
    const int length = utf8_sequence(text.substr(start), &code_point);
    if (length < 0 || start + static_cast<size_t>(length) != text.size() ||
        !is_unicode_whitespace(code_point)) {
      break;
    }
    text.remove_suffix(static_cast<size_t>(length));
  }
  return text;
}

std::string system_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

}  // namespace skarnwold
