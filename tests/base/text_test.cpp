#include "base/text.h"

#include <gtest/gtest.h>

namespace skarnwold {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x90\x89", "\xF0\x9F\x90\x89"},
      {"a\xFFz", "a" + replacement + "z"},
      {"\xC3", replacement},                    // cut short at the end
      {"\xE2\x82z", replacement + "z"},         // one subpart for the truncated sequence
      {"\xC0\xAF", replacement + replacement},  // overlong: each byte on its own
      {"\xED\xA0\x80", replacement + replacement + replacement},                    // surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // past U+10FFFF
  };
  for (const Case& row : cases) {
    EXPECT_EQ(lossy_utf8(row.bytes), row.text) << row.bytes;
    EXPECT_EQ(is_valid_utf8(row.bytes), row.bytes == row.text) << row.bytes;
  }
}

TEST(TrimUnicodeWhitespace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"  /games/eq\n", "/games/eq"},
      {"\t\r\n\v\f", ""},
      {"\xC2\xA0/x\xE3\x80\x80", "/x"},      // no-break space, ideographic space
      {"\xE2\x80\xA8/x\xC2\x85", "/x"},      // line separator, next line
      {"/a b/", "/a b/"},                    // inner blanks stay
      {"\xE2\x80\x8B/x", "\xE2\x80\x8B/x"},  // zero-width space is not white space
      {"", ""},
  };
  for (const Case& row : cases) EXPECT_EQ(trim_unicode_whitespace(row.text), row.trimmed);
}

}  // namespace
}  // namespace skarnwold
