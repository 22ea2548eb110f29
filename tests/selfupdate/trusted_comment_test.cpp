// The trusted comment of a release signature: what the release tool writes reads back, minisign's
// own forms read without a version, and a comment that could be read two ways is refused.
#include "selfupdate/trusted_comment.h"

#include <gtest/gtest.h>

namespace skarnwold::selfupdate {
namespace {

TEST(TrustedComment, TheReleaseToolsCommentReadsBack) {
  // Tabs separate the fields, so a tab or newline inside the file name becomes a space; otherwise
  // "a\tb" would read back as two fields. The leading "v" of the version is dropped as well.
  const std::string written = release_trusted_comment(1767261600, "v0.4.1", "a\tb\nc.tar.gz");
  EXPECT_EQ(written, "timestamp:1767261600\tversion:0.4.1\tfile:a b c.tar.gz\thashed");
  Result<TrustedComment> read = parse_trusted_comment(written);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->version, "0.4.1");
  EXPECT_EQ(read->file, "a b c.tar.gz");
}

TEST(TrustedComment, ReadsFieldsInAnyOrderAndRefusesAmbiguity) {
  struct Case {
    std::string text;
    std::optional<std::string> version;  // when read
    std::optional<std::string> file;
    std::string error;  // empty: read
  };
  // A field's name ends at its first colon, so "file:a:b" gives "a:b". Unknown fields and bare
  // words are skipped, and a comment without a version is still readable. A repeated field is
  // refused even when both values agree, and a version is not trimmed, so the trailing space in
  // "1.0.0 " makes it invalid.
  const std::vector<Case> cases{
      {"timestamp:1\tfile:x.tar.gz\thashed", std::nullopt, "x.tar.gz", ""},
      {"", std::nullopt, std::nullopt, ""},
      {"release 0.4.1", std::nullopt, std::nullopt, ""},
      {"file:a:b\tversion:v1.2.3-rc.1+build\tother:x", "1.2.3-rc.1+build", "a:b", ""},
      {"version:1.0.0\tfile:x\tversion:1.0.0", std::nullopt, std::nullopt,
       "trusted comment: the field \"version\" appears twice"},
      {"file:x\tfile:y\tversion:1.0.0", std::nullopt, std::nullopt,
       "trusted comment: the field \"file\" appears twice"},
      {"version:", std::nullopt, std::nullopt, "trusted comment: invalid version: "},
      {"version:1.0", std::nullopt, std::nullopt, "trusted comment: invalid version: 1.0"},
      {"version:1.0.0 ", std::nullopt, std::nullopt, "trusted comment: invalid version: 1.0.0 "},
  };
  for (const Case& row : cases) {
    Result<TrustedComment> read = parse_trusted_comment(row.text);
    // Error rows stop here, because a failed result holds no fields to compare.
    if (!row.error.empty()) {
      ASSERT_FALSE(read) << row.text;
      EXPECT_EQ(read.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(read) << row.text << ": " << read.error().message;
    EXPECT_EQ(read->version, row.version) << row.text;
    EXPECT_EQ(read->file, row.file) << row.text;
  }
}

}  // namespace
}  // namespace skarnwold::selfupdate
