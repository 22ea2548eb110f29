// skarnwold-release, the operator's tool: key pairs, signatures minisign reads, release documents
// the launcher reads. Each use of the secret key runs minisign's full key derivation (1 GiB of
// memory, seconds), so the test uses it twice only; wrong passwords are covered in minisign_test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/minisign.h"
#include "selfupdate/release.h"
#include "selfupdate/trusted_comment.h"
#include "test_support.h"

namespace skarnwold::selfupdate {
namespace {

using skarnwold::testing::read_text;
using skarnwold::testing::run_program;
using skarnwold::testing::TempDir;
using skarnwold::testing::write_text;

// Runs the tool with the password on standard input.
testing::ProgramRun release_tool(const std::vector<std::string>& arguments,
                                 const std::string& password) {
  std::string command = "printf '%s\\n' \"$PASSWORD\" | \"$TOOL\"";
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    command += " \"$ARG" + std::to_string(index) + "\"";
  }
  std::map<std::string, std::string> environment{{"PASSWORD", password},
                                                 {"TOOL", SKARNWOLD_RELEASE_PATH}};
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    environment["ARG" + std::to_string(index)] = arguments[index];
  }
  return run_program("/bin/sh", {"-c", command}, environment);
}

TEST(ReleaseTool, MakesKeysAndSignsReleasesThatMinisignAndTheLauncherAccept) {
  TempDir folder;
  const std::string pub = (folder / "release.pub").string();
  const std::string secret = (folder / "release.key").string();
  testing::ProgramRun made = release_tool({"make-key", pub, secret}, "operator password");
  ASSERT_EQ(made.exit_code, 0) << made.err;

  // The secret key is only in its file, readable by its owner alone, and protected.
  const std::string secret_text = read_text(secret);
  const std::string secret_line = secret_text.substr(secret_text.find('\n') + 1, 40);
  EXPECT_EQ(made.out.find(secret_line), std::string::npos);
  EXPECT_EQ(made.err.find(secret_line), std::string::npos);
  struct stat status {};
  ::stat(secret.c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(secret_text.find("minisign encrypted secret key"), std::string::npos);

  // It prints the launcher's key setting, and never overwrites a key.
  ASSERT_TRUE(made.out.starts_with("SKARNWOLD_UPDATE_PUBKEY=")) << made.out;
  const std::string setting = made.out.substr(24, made.out.size() - 25);
  EXPECT_EQ(setting.size(), 152u);
  Result<PublicKey> key = decode_update_key(setting);
  ASSERT_TRUE(key);
  testing::ProgramRun again = release_tool({"make-key", pub, secret}, "x");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(read_text(secret), secret_text);

  const std::string bundle = (folder / "skarnwold-launcher-0.4.1.tar.gz").string();
  write_text(bundle, std::string(70000, 'b'));
  const std::string document = (folder / "manifest.json").string();
  testing::ProgramRun signed_run = release_tool(
      {"sign", secret, bundle, "0.4.1", "https://patch.example/launcher/0.4.1.tar.gz", document},
      "operator password");
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
  EXPECT_EQ(signed_run.out, "");

  testing::ProgramRun verified = run_program("/usr/bin/minisign", {"-V", "-p", pub, "-m", bundle});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;

  Result<Release> release = read_release_document(read_text(document), platform_name());
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(release->version, "0.4.1");
  EXPECT_EQ(release->url, "https://patch.example/launcher/0.4.1.tar.gz");
  // The version and the bundle's file name are part of what is signed.
  Result<std::string> comment =
      verified_trusted_comment(*key, release->signature, read_text(bundle));
  ASSERT_TRUE(comment) << comment.error().message;
  Result<TrustedComment> fields = parse_trusted_comment(*comment);
  ASSERT_TRUE(fields) << fields.error().message;
  EXPECT_EQ(fields->version, "0.4.1");
  EXPECT_EQ(fields->file, "skarnwold-launcher-0.4.1.tar.gz");
}

}  // namespace
}  // namespace skarnwold::selfupdate
