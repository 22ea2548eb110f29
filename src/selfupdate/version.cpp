/*
 * Turns version text into comparable parts and orders two of them. Parsing peels the text from the
 * right: build metadata first, then the pre-release, then the three numbers. The comparison relies
 * on what parsing refuses, above all leading zeros in numeric identifiers, so versions built by
 * hand must keep the same rules.
 */
#include "selfupdate/version.h"

#include <charconv>

namespace skarnwold::selfupdate {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// An overflow is refused, not wrapped: 18446744073709551615 reads, one more fails. "0" passes,
// "01" does not.
bool read_number(std::string_view text, std::uint64_t& value) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool valid_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char character : text) {
    const bool allowed = (character >= '0' && character <= '9') ||
                         (character >= 'a' && character <= 'z') ||
                         (character >= 'A' && character <= 'Z') || character == '-';
    if (!allowed) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    // Without a further separator the count is huge and substr clamps it to the rest. Empty text
    // yields one empty part, which is how "1.2.3-" and "1.2.3+" come to be refused.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

Result<SemanticVersion> parse_version(std::string_view text) {
  const auto invalid = [text] { return fail("invalid version: " + std::string(text)); };
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  // Cut before looking for a dash, since metadata may hold one: "1.2.3+a-b" has no pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : split(rest.substr(plus + 1), '.')) {
      if (!valid_identifier(part)) return invalid();
    }
    rest = rest.substr(0, plus);
  }
  SemanticVersion version;
  // Only the first dash separates, so "1.2.3-a-b" has the single identifier "a-b".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(rest.substr(dash + 1), '.')) {
      if (!valid_identifier(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) {
        return invalid();
      }
      version.prerelease.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> numbers = split(rest, '.');
  // The count is tested first, which keeps the indexing in range.
  if (numbers.size() != 3 || !read_number(numbers[0], version.major) ||
      !read_number(numbers[1], version.minor) || !read_number(numbers[2], version.patch)) {
    return invalid();
  }
  return version;
}

int compare_versions(const SemanticVersion& left, const SemanticVersion& right) {
  const auto order = [](std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int result = order(left.major, right.major)) return result;
  if (int result = order(left.minor, right.minor)) return result;
  if (int result = order(left.patch, right.patch)) return result;
  // A missing pre-release ranks as 1, a present one as 0: 1.0.0-rc.1 against 1.0.0 gives order(0,
  // 1), which is -1.
  if (left.prerelease.empty() || right.prerelease.empty()) {
    return order(left.prerelease.empty() ? 1 : 0, right.prerelease.empty() ? 1 : 0);
  }
  for (std::size_t index = 0; index < left.prerelease.size() && index < right.prerelease.size();
       ++index) {
    const std::string& a = left.prerelease[index];
    const std::string& b = right.prerelease[index];
    const bool a_number = all_digits(a);
    const bool b_number = all_digits(b);
    // Compared as text, so numeric identifiers may exceed 64 bits: "9" precedes "10" by length.
    if (a_number && b_number) {
      // Equal-length digit strings compare as numbers; a longer one (no leading zeros) is larger.
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      if (int result = a.compare(b)) return result < 0 ? -1 : 1;
    } else if (a_number != b_number) {
      return a_number ? -1 : 1;
    } else if (int result = a.compare(b)) {
      return result < 0 ? -1 : 1;
    }
  }
  // Here the shared identifiers are equal and the longer list follows: "rc" precedes "rc.1".
  return order(left.prerelease.size(), right.prerelease.size());
}

}  // namespace skarnwold::selfupdate
