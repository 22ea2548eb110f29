#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace skarnwold {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as text for the page or a message: its bytes, with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The text without Unicode white space (the White_Space property, line breaks included) at either
// end. The text must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The system's text for an errno value, such as "No such file or directory".
std::string system_error_text(int error_number);

}  // namespace skarnwold
