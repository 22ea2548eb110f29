// minisign keys and signatures, checked against the reference `minisign` program both ways.
#include "base/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace skarnwold::minisign {
namespace {

using skarnwold::testing::read_text;
using skarnwold::testing::run_program;
using skarnwold::testing::TempDir;
using skarnwold::testing::write_text;

// Cheap key derivation for test keys; the file format is the same at any strength.
constexpr KeyProtection test_protection{.operations = 524288, .memory = 16777216};

// The length is given because a string built from the literal alone would end at the zero byte.
// The 19 bytes hold zero, control and non-ASCII values, so code that treats the data as text shows
// up.
const std::string bundle = std::string("launcher bundle \0\x01\xff", 19) + std::string(5000, 'x');

// Runs minisign with `password` (if any) on standard input, through a shell pipe.
testing::ProgramRun minisign(const std::string& arguments, const std::string& password = "") {
  // The password travels in the environment and is expanded inside double quotes, so its
  // characters are not read as shell syntax. The arguments do go through the shell as they are,
  // which is why callers put paths in single quotes. The pipe's exit code is that of minisign, its
  // last command.
  const std::string feed = password.empty() ? "" : "printf '%s\\n' \"$PASSWORD\" | ";
  return run_program("/bin/sh", {"-c", feed + "minisign " + arguments}, {{"PASSWORD", password}});
}

TEST(Minisign, OwnSignaturesVerifyHereAndWithMinisign) {
  TempDir folder;
  KeyPair pair = generate_key_pair();
  const std::string signature = sign(pair.secret_key, bundle, "timestamp:1\tfile:bundle.tar.gz");
  ASSERT_TRUE(verify_signature(pair.public_key, signature, bundle));
  EXPECT_EQ(verified_trusted_comment(pair.public_key, signature, bundle).value(),
            "timestamp:1\tfile:bundle.tar.gz");

  write_text(folder / "bundle", bundle);
  // minisign looks for the signature at the file's path plus ".minisig" when no other is named, so
  // this name must match.
  write_text(folder / "bundle.minisig", signature);
  write_text(folder / "key.pub", public_key_file(pair.public_key));
  testing::ProgramRun verified = minisign("-V -p '" + (folder / "key.pub").string() + "' -m '" +
                                          (folder / "bundle").string() + "'");
  EXPECT_EQ(verified.exit_code, 0) << verified.err << verified.out;
}

TEST(Minisign, MinisignSignaturesVerifyHere) {
  TempDir folder;
  const std::string pub = (folder / "key.pub").string();
  const std::string key = (folder / "key.key").string();
  const std::string file = (folder / "bundle").string();
  write_text(folder / "bundle", bundle);
  // -W makes a key without a password, so nothing has to be fed to standard input here or when
  // signing below.
  ASSERT_EQ(minisign("-G -W -p '" + pub + "' -s '" + key + "'").exit_code, 0);
  Result<PublicKey> public_key = parse_public_key(read_text(pub));
  ASSERT_TRUE(public_key) << public_key.error().message;

  // Prehashed (minisign's default) and legacy signatures both verify.
  for (const std::string legacy : {"", "-l "}) {
    testing::ProgramRun signed_run =
        minisign("-S " + legacy + "-s '" + key + "' -t 'release 0.4.1' -m '" + file + "'");
    ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
    const std::string signature = read_text(file + ".minisig");
    // The second line of a signature is base64 that begins with two algorithm letters: "ED" for
    // prehashed encodes to "RU", "Ed" for legacy to "RW". This proves that each round tests the
    // kind it means to.
    EXPECT_EQ(signature.substr(signature.find('\n') + 1, 2), legacy.empty() ? "RU" : "RW");
    EXPECT_EQ(verified_trusted_comment(*public_key, signature, bundle).value_or(""),
              "release 0.4.1")
        << legacy;
    // The same signature is checked again through a descriptor, since legacy and prehashed
    // signatures need different handling of a file's content.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(verified_trusted_comment_of_file(*public_key, signature, descriptor).value_or(""),
              "release 0.4.1")
        << legacy;
    ::close(descriptor);
  }

  // The update key setting is the base64 of the public key file, as minisign writes it.
  Result<PublicKey> from_setting = decode_update_key(base64_encode(read_text(pub)));
  ASSERT_TRUE(from_setting);
  EXPECT_EQ(from_setting->key, public_key->key);
  // 152 characters of base64 stand for 112 to 114 bytes: both lines of the key file are encoded,
  // not the key line alone.
  EXPECT_EQ(base64_encode(read_text(pub)).size(), 152u);

  // minisign's unprotected secret key opens here and signs what minisign verifies.
  Result<SecretKey> secret = open_secret_key_file(read_text(key), "");
  ASSERT_TRUE(secret) << secret.error().message;
  // Our signature replaces the one minisign left at this path, so the run below cannot pass on the
  // earlier one.
  write_text(file + ".minisig", sign(*secret, bundle, "ours"));
  EXPECT_EQ(minisign("-V -p '" + pub + "' -m '" + file + "'").exit_code, 0);
}

TEST(Minisign, FilesAreSignedAndCheckedInBlocksAndLegacySignaturesOnlyUpToTheirBound) {
  TempDir folder;
  KeyPair pair = generate_key_pair();
  // Across several read blocks, with a short last one.
  std::string content(1024 * 1024 + 3, 'c');
  // With every byte alike, blocks read in the wrong order would hash the same; one odd byte makes
  // the position of its block count.
  content[300000] = 'x';
  write_text(folder / "bundle", content);
  const int descriptor = ::open((folder / "bundle").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  // The same signature as over the bytes in memory (Ed25519 is deterministic).
  const std::string signature = sign(pair.secret_key, content, "version:1.0.0");
  // One descriptor serves the signing and both checks with no rewind in between, so none of these
  // calls may depend on the offset an earlier one left.
  EXPECT_EQ(sign_file(pair.secret_key, descriptor, "version:1.0.0").value_or(""), signature);
  EXPECT_EQ(verified_trusted_comment_of_file(pair.public_key, signature, descriptor).value_or(""),
            "version:1.0.0");
  // Made by the same key for one byte more, so the key matches and only the content can be
  // refused.
  const std::string other = sign(pair.secret_key, content + "!", "version:1.0.0");
  EXPECT_EQ(verified_trusted_comment_of_file(pair.public_key, other, descriptor).error().message,
            "signature: the file does not match its signature");
  ::close(descriptor);

  // A legacy ("Ed") signature over a file past 64 MiB (sparse here) is refused before reading
  // it whole; the signature need not be valid for that.
  std::string legacy_line = base64_decode(signature.substr(signature.find('\n') + 1, 100)).value();
  // The decoded line starts with "ED"; changing the second letter to "d" marks it as legacy and
  // leaves the key's id alone, so the check gets past the key to the size limit.
  legacy_line[1] = 'd';
  std::string legacy = signature;
  // The line is 74 bytes, two letters, an eight-byte id and 64 bytes of signature, which encode to
  // 100 characters again, so the lines after it stay intact.
  legacy.replace(signature.find('\n') + 1, 100, base64_encode(legacy_line));
  const int large = ::open((folder / "large").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // One byte over the limit; ftruncate sets the size without writing any data.
  ASSERT_EQ(::ftruncate(large, static_cast<off_t>(legacy_signature_size_limit + 1)), 0);
  EXPECT_EQ(verified_trusted_comment_of_file(pair.public_key, legacy, large).error().message,
            "signature: a legacy signature is checked for files up to 64 MiB only; sign with a "
            "prehashed signature");
  // At the bound it is read and checked (and here fails, being made for other bytes).
  ASSERT_EQ(::ftruncate(large, static_cast<off_t>(legacy_signature_size_limit)), 0);
  EXPECT_EQ(verified_trusted_comment_of_file(pair.public_key, legacy, large).error().message,
            "signature: the file does not match its signature");
  ::close(large);
}

TEST(Minisign, ProtectedSecretKeysReadBothWays) {
  TempDir folder;
  KeyPair pair = generate_key_pair();
  Result<std::string> secret_file =
      secret_key_file(pair.secret_key, "correct horse", test_protection);
  ASSERT_TRUE(secret_file);
  // An empty password is an error, so asking for protection cannot quietly give an unprotected
  // file.
  EXPECT_FALSE(secret_key_file(pair.secret_key, "", test_protection));

  // Our protected key signs with minisign given the password...
  write_text(folder / "key.key", *secret_file);
  write_text(folder / "key.pub", public_key_file(pair.public_key));
  write_text(folder / "bundle", bundle);
  testing::ProgramRun signed_run = minisign(
      "-S -s '" + (folder / "key.key").string() + "' -m '" + (folder / "bundle").string() + "'",
      "correct horse");
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
  EXPECT_TRUE(verify_signature(pair.public_key, read_text(folder / "bundle.minisig"), bundle));

  // ...and opens here with the password only.
  Result<SecretKey> opened = open_secret_key_file(*secret_file, "correct horse");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->key, pair.secret_key.key);
  Result<SecretKey> wrong = open_secret_key_file(*secret_file, "wrong horse");
  ASSERT_FALSE(wrong);
  // The message names both causes because a wrong password and a damaged file look alike once the
  // key is decrypted.
  EXPECT_EQ(wrong.error().message, "secret key: wrong password or damaged key file");
}

TEST(Minisign, RefusesWhatWasNotSignedByTheKey) {
  KeyPair pair = generate_key_pair();
  KeyPair other = generate_key_pair();
  const std::string signature = sign(pair.secret_key, bundle, "timestamp:1");
  std::string changed_byte = bundle;
  // Flips the lowest bit of one byte, turning the "u" of "bundle" into "t"; the length stays the
  // same.
  changed_byte[10] ^= 0x01;
  std::string changed_comment = signature;
  // The file's own signature still holds after this edit. A second signature covers the trusted
  // comment, hence the different error expected below.
  changed_comment.replace(changed_comment.find("timestamp:1"), 11, "timestamp:2");
  std::string changed_untrusted = signature;
  // Only the first line changes, and no signature covers it, so this row must still verify.
  changed_untrusted.replace(0, signature.find('\n'), "untrusted comment: anything");

  struct Case {
    const char* name;
    // A reference, so the key pairs above must outlive the table.
    const PublicKey& key;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  };
  const std::vector<Case> cases{
      {"another key", other.public_key, signature, bundle, "signature: made with key"},
      {"one byte changed", pair.public_key, signature, changed_byte,
       "signature: the file does not match its signature"},
      {"edited trusted comment", pair.public_key, changed_comment, bundle,
       "signature: the trusted comment does not match its signature"},
      {"edited untrusted comment", pair.public_key, changed_untrusted, bundle, ""},
      {"not a signature", pair.public_key, "hello\n", bundle,
       "signature: not a minisign signature"},
  };
  for (const Case& row : cases) {
    Status result = verify_signature(row.key, row.signature, row.data);
    if (row.error.empty()) {
      EXPECT_TRUE(result) << row.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << row.name;
      // Only the start is compared, because a message may go on with details such as the key's id.
      EXPECT_TRUE(result.error().message.starts_with(row.error))
          << row.name << ": " << result.error().message;
    }
  }
}

}  // namespace
}  // namespace skarnwold::minisign
