// The self-update against a real HTTPS server on loopback: the check, the download, the signature
// check and the installation over a stand-in for the installed launcher.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/json.h"
#include "https_server.h"
#include "net/failure_text.h"
#include "resumable_body.h"
#include "selfupdate/release.h"
#include "selfupdate/trusted_comment.h"
#include "test_support.h"

namespace skarnwold::selfupdate {
namespace {

using skarnwold::testing::HttpsServer;
using skarnwold::testing::read_text;
using skarnwold::testing::run_program;
using skarnwold::testing::TempDir;
using skarnwold::testing::write_text;

// The routes need the leading slash, while base_url() already ends in one, so endpoint() drops the
// first character before joining them.
const std::string endpoint_path = "/patch/launcher/manifest.json";

// A gzip tar made by `tar`, holding `name` with `content`.
std::string make_bundle(const TempDir& folder, const std::string& name,
                        const std::string& content) {
  const std::filesystem::path staging = folder / "staging";
  // Clears what an earlier call with the same folder staged. The archive on disk is overwritten
  // too, but the returned bytes are a copy, so a bundle made earlier stays usable in memory.
  std::filesystem::remove_all(staging);
  write_text(staging / name, content);
  const std::string archive = (folder / "bundle.tar.gz").string();
  // Changing into the staging folder makes the entry's name in the archive plain `name`, without
  // the temporary path in front.
  testing::ProgramRun tar =
      run_program("/bin/tar", {"-czf", archive, "-C", staging.string(), name});
  EXPECT_EQ(tar.exit_code, 0) << tar.err;
  return read_text(archive);
}

std::string release_document(const std::string& version, const std::string& url,
                             const std::string& signature_file) {
  Json document = Json::object();
  document["version"] = version;
  document["notes"] = "fixes";
  document["pub_date"] = "2026-12-01T10:00:00Z";
  // The document carries the whole signature file as base64 inside a JSON string;
  // read_release_document hands it back decoded.
  document["platforms"][std::string(platform_name())] = {
      {"url", url}, {"signature", base64_encode(signature_file)}};
  // A second platform with an unreachable address and a useless signature: picking the wrong entry
  // makes the download fail.
  document["platforms"]["darwin-aarch64"] = {{"url", "https://elsewhere.invalid/mac.tar.gz"},
                                             {"signature", "AAAA"}};
  return document.dump();
}

// A trusted comment as the release tool writes it for `version`.
std::string signed_as(const std::string& version) {
  // The file name is fixed whatever address the bundle is served from.
  // ResumesACutBundleAndStopsOneOverTheLimit installs from "resumable.tar.gz" with this comment,
  // so the signed name need not match the address.
  return release_trusted_comment(1767261600, version, "bundle.tar.gz");
}

// Gives each test its own HTTPS server, folder and key pair. The installed file and the served
// bundle's executable hold different text, so reading the installed file tells whether the
// replacement took place.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    server.apply_to_this_process();
    // Nothing else in the set-up creates install_folder, so this relies on write_text making
    // missing parent folders.
    write_text(installed, "the running launcher 0.4.0");
    ::chmod(installed.c_str(), 0755);
    bundle = make_bundle(folder, "skarnwold-launcher", "the new launcher 0.4.1");
    server.serve("/bundle.tar.gz", bundle);
  }

  std::string endpoint() const { return server.base_url() + endpoint_path.substr(1); }
  std::string bundle_url() const { return server.base_url() + "bundle.tar.gz"; }

  // Serves a document offering `version` with the bundle signed by `key` and checks for it.
  Result<std::optional<Release>> offer(const std::string& version, const std::string& signature) {
    // A path of its own for each document: the server keeps the first route for a path.
    const std::string path = "/release-" + std::to_string(++documents) + ".json";
    server.serve(path, release_document(version, bundle_url(), signature), "application/json");
    // The check judges only the document. Releases signed with the comment "t", which names no
    // version, are still offered here; the signature is weighed later, in download_and_install.
    return check_for_update(server.base_url() + path.substr(1), "0.4.0", platform_name());
  }

  // The installed launcher is exactly as before and nothing was left beside it.
  void expect_untouched() {
    EXPECT_EQ(read_text(installed), "the running launcher 0.4.0");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(install_folder)) {
      ++entries;
    }
    // The one entry is the launcher itself, so a temporary file left behind would make it two.
    EXPECT_EQ(entries, 1u);
  }

  HttpsServer server;
  TempDir folder;
  // Members are initialised in the order they are declared: this path needs `folder`, and
  // `installed` needs this path, so the three must keep their order.
  std::filesystem::path install_folder = folder / "bin";
  std::filesystem::path installed = install_folder / "skarnwold-launcher";
  KeyPair key = generate_key_pair();
  std::string bundle;
  int documents = 0;
};

TEST_F(SelfUpdate, OffersAndInstallsANewerSignedRelease) {
  // The Accept header is the only one the check adds.
  std::string accept;
  // The handler runs while check_for_update waits for its answer and writes to `accept` by
  // reference, so the value may be read only after that call returns.
  server.routes().Get(
      endpoint_path, [&](const httplib::Request& request, httplib::Response& response) {
        accept = request.get_header_value("Accept");
        // The document says "v0.4.1" and the signature "0.4.1". Both must come down to the same
        // version, or the install below would be refused as a mismatch.
        response.set_content(release_document("v0.4.1", bundle_url(),
                                              sign(key.secret_key, bundle, signed_as("0.4.1"))),
                             "application/json");
      });
  Result<std::optional<Release>> offered = check_for_update(endpoint(), "0.4.0", platform_name());
  ASSERT_TRUE(offered) << offered.error().message;
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ(accept, "application/json");
  EXPECT_EQ((*offered)->version, "0.4.1");
  EXPECT_EQ((*offered)->url, bundle_url());

  // The first star takes the optional out of the Result and the second the Release out of the
  // optional, which is why both are asserted beforehand.
  Status installed_update = download_and_install(**offered, key.public_key, installed, "0.4.0");
  ASSERT_TRUE(installed_update) << installed_update.error().message;
  EXPECT_EQ(read_text(installed), "the new launcher 0.4.1");
  struct stat status {};
  ::stat(installed.c_str(), &status);
  // The mask drops the file type bits. The new file must be executable like the one it replaces,
  // or the launcher could not be started again.
  EXPECT_EQ(status.st_mode & 0777, 0755u);
}

// What a killed install left beside the executable goes at the next install; a file written in the
// last minutes may belong to an install running in another launcher and stays.
TEST_F(SelfUpdate, AnInstallRemovesTheLeftoversOfAKilledOne) {
  // The leftovers are recognised by this name pattern, so both files carry it and differ only in
  // age.
  const std::filesystem::path stale = install_folder / ".skarnwold-launcher-update-Ab12Cd";
  const std::filesystem::path recent = install_folder / ".skarnwold-launcher-update-Ef34Gh";
  write_text(stale, "half an executable");
  write_text(recent, "another install's executable");
  // The time is set after the write, since writing would bring it back to now. The stale file is
  // then two hours old and the recent one seconds old.
  std::filesystem::last_write_time(
      stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  Result<std::optional<Release>> offered =
      offer("0.4.1", sign(key.secret_key, bundle, signed_as("0.4.1")));
  ASSERT_TRUE(offered && offered->has_value());
  Status installed_update = download_and_install(**offered, key.public_key, installed, "0.4.0");
  ASSERT_TRUE(installed_update) << installed_update.error().message;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(recent));
}

TEST_F(SelfUpdate, OffersNothingForTheSameOrAnOlderVersionOrNoContent) {
  // A newer version goes through first, so the empty answers below come from comparing versions
  // and not from a document that could not be read.
  ASSERT_TRUE(offer("0.4.1", sign(key.secret_key, bundle, "t")).value().has_value());
  // By semantic version order a pre-release comes before its release, so 0.4.0-rc.1 is older than
  // the running 0.4.0.
  for (const std::string version : {"0.4.0", "v0.4.0", "0.3.9", "0.4.0-rc.1"}) {
    Result<std::optional<Release>> offered = offer(version, sign(key.secret_key, bundle, "t"));
    ASSERT_TRUE(offered) << version << ": " << offered.error().message;
    EXPECT_FALSE(offered->has_value()) << version;
  }
  // A 204 answer means there is no update: the call succeeds with an empty optional instead of
  // failing on an empty document.
  server.routes().Get(
      "/none", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  Result<std::optional<Release>> none =
      check_for_update(server.base_url() + "none", "0.4.0", platform_name());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());
}

TEST_F(SelfUpdate, CheckFailuresSayWhy) {
  server.serve("/no-platform.json", R"({"version": "0.4.1", "platforms": {"darwin-aarch64": {}}})");
  struct Case {
    std::string endpoint;
    std::string error;
  };
  // The plain http address is turned down before any connection is tried, as the message speaks of
  // https and not of a failed connection. The 404 message has two parts: text for the player, then
  // the technical cause after "Details:".
  const std::vector<Case> cases{
      {"http://localhost:1/patch/launcher/manifest.json",
       "update check: the endpoint must use https: "
       "http://localhost:1/patch/launcher/manifest.json"},
      {server.base_url() + "missing.json",
       "The update server does not have the file (404 Not Found). The server may be in the "
       "middle of an update; try again in a few minutes.\n\nDetails: update check: 404 Not "
       "Found"},
      {server.base_url() + "no-platform.json",
       "update check: release document: no entry for platform " + std::string(platform_name())},
  };
  for (const Case& row : cases) {
    Result<std::optional<Release>> offered =
        check_for_update(row.endpoint, "0.4.0", platform_name());
    ASSERT_FALSE(offered) << row.endpoint;
    EXPECT_EQ(offered.error().message, row.error);
  }
}

TEST_F(SelfUpdate, RefusesBundlesTheKeyDidNotSignAndLeavesTheLauncherUntouched) {
  KeyPair other = generate_key_pair();
  std::string changed = bundle;
  // Flipping one bit keeps the length the same, so only the signature check can notice the change.
  changed[changed.size() / 2] ^= 0x01;
  server.serve("/changed.tar.gz", changed);
  std::string edited_comment = sign(key.secret_key, bundle, "timestamp:1");
  // The replacement has the same 11 characters' length. The signature over the bundle stays valid,
  // and only the second one, which covers the trusted comment, stops matching.
  edited_comment.replace(edited_comment.find("timestamp:1"), 11, "timestamp:9");

  struct Case {
    const char* name;
    Release release;
    std::string error;
  };
  // The comment "t" names no version, which is itself a reason for refusal. That the rows signed
  // with it report other errors shows that the address, the download and the signature are dealt
  // with before the version.
  const std::vector<Case> cases{
      {"another key",
       {"0.4.1", bundle_url(), sign(other.secret_key, bundle, "t")},
       "signature: made with key"},
      {"one byte changed",
       {"0.4.1", server.base_url() + "changed.tar.gz", sign(key.secret_key, bundle, "t")},
       "signature: the file does not match its signature"},
      {"edited trusted comment",
       {"0.4.1", bundle_url(), edited_comment},
       "signature: the trusted comment does not match its signature"},
      {"plain http",
       {"0.4.1", "http://localhost:1/bundle.tar.gz", sign(key.secret_key, bundle, "t")},
       "update download: the bundle address must use https: http://localhost:1/bundle.tar.gz"},
      {"missing bundle",
       {"0.4.1", server.base_url() + "gone.tar.gz", sign(key.secret_key, bundle, "t")},
       "The launcher update could not be downloaded: the update server does not have the file "
       "(404 Not Found)."},
  };
  for (const Case& row : cases) {
    Status result = download_and_install(row.release, key.public_key, installed, "0.4.0");
    ASSERT_FALSE(result) << row.name;
    // Only the start is compared, because the rest can vary from run to run, such as the
    // identifier of a freshly made key.
    EXPECT_TRUE(result.error().message.starts_with(row.error))
        << row.name << ": " << result.error().message;
    // Checked after each row, so that a leftover is blamed on the case that made it.
    expect_untouched();
  }
}

TEST_F(SelfUpdate, InstallsOnlyTheVersionTheSignatureNamesAndOnlyWhenItIsNewer) {
  // A validly signed old release (0.3.0) offered under a newer version.
  const std::string old_bundle =
      make_bundle(folder, "skarnwold-launcher", "the old launcher 0.3.0");
  // The signature on this old bundle is valid, so neither the key nor the content gives it away.
  // The document's 9.9.9 passes the check as newer than 0.4.0, and only the signed version 0.3.0
  // reveals the mismatch.
  server.serve("/old.tar.gz", old_bundle);
  server.serve("/rollback.json",
               release_document("9.9.9", server.base_url() + "old.tar.gz",
                                sign(key.secret_key, old_bundle, signed_as("0.3.0"))));
  Result<std::optional<Release>> offered =
      check_for_update(server.base_url() + "rollback.json", "0.4.0", platform_name());
  ASSERT_TRUE(offered && offered->has_value());
  Status rollback = download_and_install(**offered, key.public_key, installed, "0.4.0");
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().message,
            "signature: the bundle is signed as version 0.3.0, but the release document offers "
            "9.9.9");
  expect_untouched();

  const std::string no_version =
      "signature: the signature names no version (made before versions were signed); sign the "
      "bundle again with skarnwold-release sign";
  struct Case {
    const char* name;
    std::string offered;
    std::string comment;
    std::string error;
  };
  // Every row signs the same bundle with the right key, so the comment alone decides. The signed
  // version must equal the offered one exactly, build label included: 0.4.1+other does not match
  // 0.4.1. It must also be newer than the running version, so 0.4.0 offered as itself is refused.
  const std::vector<Case> cases{
      {"minisign's default comment", "0.4.1", "timestamp:1767261600\tfile:bundle.tar.gz\thashed",
       no_version},
      {"a free-text comment", "0.4.1", "release 0.4.1", no_version},
      {"the running version, offered as itself", "0.4.0", signed_as("0.4.0"),
       "signature: the signed version 0.4.0 is not newer than the running version 0.4.0"},
      {"an older version, offered as itself", "0.3.0", signed_as("0.3.0"),
       "signature: the signed version 0.3.0 is not newer than the running version 0.4.0"},
      {"the same version with a build label", "0.4.1", signed_as("0.4.1+other"),
       "signature: the bundle is signed as version 0.4.1+other, but the release document offers "
       "0.4.1"},
      {"two versions", "0.4.1", "version:0.4.1\tversion:0.3.0",
       "signature: trusted comment: the field \"version\" appears twice"},
  };
  for (const Case& row : cases) {
    // The release is built by hand because check_for_update would not offer 0.4.0 or 0.3.0, and
    // those rows would never reach the install step.
    Status result =
        download_and_install({row.offered, bundle_url(), sign(key.secret_key, bundle, row.comment)},
                             key.public_key, installed, "0.4.0");
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().message, row.error) << row.name;
    expect_untouched();
  }

  // The version the signature names, offered as itself and newer, installs.
  Status matching = download_and_install(
      {"0.4.1", bundle_url(), sign(key.secret_key, bundle, signed_as("v0.4.1"))}, key.public_key,
      installed, "0.4.0");
  ASSERT_TRUE(matching) << matching.error().message;
  // The signed "v0.4.1" counts as 0.4.1, since release_trusted_comment drops the "v". This also
  // shows that the refusals above left an installation that can still be updated.
  EXPECT_EQ(read_text(installed), "the new launcher 0.4.1");
}

TEST_F(SelfUpdate, AReleaseDocumentOverOneMiBIsRefusedAsItStreams) {
  // The limit must hold whether or not the size is announced, so it cannot rest on the announced
  // length alone.
  for (const bool announced : {true, false}) {
    const std::string path = announced ? "/big-announced.json" : "/big-chunked.json";
    // The body opens like a real document but runs to 500,000,000 bytes, over 470 times the limit
    // of 1,048,576.
    server.serve_generated(path, 500'000'000, announced, R"({"version": "0.4.1", "notes": ")");
    Result<std::optional<Release>> offered =
        check_for_update(server.base_url() + path.substr(1), "0.4.0", platform_name());
    ASSERT_FALSE(offered) << path;
    EXPECT_EQ(offered.error().message, "update check: the release document is larger than 1 MiB");
  }
}

TEST_F(SelfUpdate, AcceptsSignaturesMadeByMinisign) {
  const std::string pub = (folder / "key.pub").string();
  const std::string secret = (folder / "key.key").string();
  // This is the archive make_bundle left on disk during set-up, the same bytes the server hands
  // out. Calling make_bundle on `folder` again before signing would change the file but not the
  // served copy, and the signature would no longer fit.
  const std::string file = (folder / "bundle.tar.gz").string();
  // -W makes a key without a password, so minisign does not stop to ask for one.
  ASSERT_EQ(run_program("/usr/bin/minisign", {"-G", "-W", "-p", pub, "-s", secret}).exit_code, 0);
  // minisign signs the version as the release tool does when given such a comment.
  ASSERT_EQ(run_program("/usr/bin/minisign",
                        {"-S", "-s", secret, "-m", file, "-t", "version:0.4.1\tfile:bundle.tar.gz"})
                .exit_code,
            0);
  // The key setting is the base64 form of the whole public key file, comment line included.
  Result<PublicKey> minisign_key = decode_update_key(base64_encode(read_text(pub)));
  ASSERT_TRUE(minisign_key);

  // minisign writes the signature beside the signed file, adding ".minisig" to its name.
  Result<std::optional<Release>> offered = offer("0.4.1", read_text(file + ".minisig"));
  ASSERT_TRUE(offered && offered->has_value());
  Status result = download_and_install(**offered, *minisign_key, installed, "0.4.0");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_text(installed), "the new launcher 0.4.1");
}

TEST_F(SelfUpdate, InstallRefusesBundlesWithoutTheExecutable) {
  TempDir other_folder;
  struct Case {
    const char* name;
    std::string bundle;
    std::filesystem::path target;
    std::string error;
  };
  // An ordinary file that one row uses as the target's parent folder, so nothing can be created
  // under it.
  write_text(folder / "a-file", "x");
  // The launcher entry as a link to a file beside it in the bundle.
  const std::filesystem::path linked = other_folder / "linked";
  write_text(linked / "real-launcher", "the new launcher 0.4.1");
  // The link's target is relative and is packed as well, so the link would resolve after
  // unpacking. It is refused all the same: the entry itself has to be a regular file.
  std::filesystem::create_symlink("real-launcher", linked / "skarnwold-launcher");
  ASSERT_EQ(run_program("/bin/tar", {"-czf", (other_folder / "linked.tar.gz").string(), "-C",
                                     linked.string(), "real-launcher", "skarnwold-launcher"})
                .exit_code,
            0);
  // The last two rows compare only the common prefix, because what follows depends on the archive
  // reader or the system's error text.
  const std::vector<Case> cases{
      {"other name", make_bundle(other_folder, "launcher", "x"), installed,
       "update install: the bundle holds no skarnwold-launcher"},
      {"link", read_text(other_folder / "linked.tar.gz"), installed,
       "update install: skarnwold-launcher in the bundle is not a regular file"},
      {"empty", make_bundle(other_folder, "skarnwold-launcher", ""), installed,
       "update install: skarnwold-launcher in the bundle is empty"},
      {"not an archive", "plain text", installed, "update install: "},
      {"target under a file", bundle, folder / "a-file" / "skarnwold-launcher", "update install: "},
  };
  for (const Case& row : cases) {
    // install_bundle takes neither a key nor a signature, so these unsigned archives reach the
    // unpacking checks directly.
    Status result = install_bundle(row.bundle, row.target);
    ASSERT_FALSE(result) << row.name;
    EXPECT_TRUE(result.error().message.starts_with(row.error))
        << row.name << ": " << result.error().message;
    expect_untouched();
  }
}

// Root writes through permission bits, so the folder is made unwritable by a read-only mount.
TEST_F(SelfUpdate, InstallRefusesAFolderThatCannotBeWritten) {
  const std::filesystem::path read_only = folder / "read-only";
  std::filesystem::create_directories(read_only);
  // Mounting needs privileges the test may lack, in which case it is skipped. The mount starts out
  // writable so that the launcher can be put in place before the remount below.
  if (::mount("tmpfs", read_only.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  const std::filesystem::path launcher = read_only / "skarnwold-launcher";
  write_text(launcher, "the running launcher 0.4.0");
  const bool remounted =
      ::mount(nullptr, read_only.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  // Saved at once, since later calls may overwrite errno before the assertion prints it.
  const int remount_error = errno;
  // From here to the unmount, results are only collected. A failing ASSERT returns from the test
  // at once and would leave the mount inside the temporary folder, and the file and the entry
  // count can be read only while it is mounted.
  Status result = install_bundle(bundle, launcher);
  const std::string left = read_text(launcher);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(read_only)) {
    ++entries;
  }
  ::umount2(read_only.c_str(), MNT_DETACH);
  ASSERT_TRUE(remounted) << std::strerror(remount_error);
  ASSERT_FALSE(result);
  // The message names the folder, not the launcher, because the new executable is first created
  // beside the old one.
  EXPECT_EQ(result.error().message,
            "update install: " + read_only.string() + ": Read-only file system");
  EXPECT_EQ(left, "the running launcher 0.4.0");
  EXPECT_EQ(entries, 1u);
}

// A bundle whose transfer breaks off half-way is refused before anything is written.
TEST_F(SelfUpdate, RefusesABundleDownloadCutHalfWay) {
  server.routes().Get("/cut.tar.gz", [&](const httplib::Request&, httplib::Response& response) {
    // The full length is announced but only half is written. The provider is called again with the
    // offset past zero, and returning false then drops the connection, so the client sees a short
    // transfer.
    response.set_content_provider(bundle.size(), "application/gzip",
                                  [&](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;
                                    return sink.write(bundle.data(), bundle.size() / 2);
                                  });
  });
  // The comment "t" would fail the version rule, but the transfer breaks off before the signature
  // is looked at.
  Release release{.version = "0.4.1",
                  .url = server.base_url() + "cut.tar.gz",
                  .signature = sign(key.secret_key, bundle, "t")};
  Status result = download_and_install(release, key.public_key, installed, "0.4.0");
  ASSERT_FALSE(result);
  EXPECT_TRUE(player_part(result.error().message)
                  .starts_with("The launcher update could not be downloaded: the connection to "
                               "the update server was lost."))
      << result.error().message;
  // Only the start is compared, as the number of missing bytes depends on how well the bundle
  // compressed.
  EXPECT_TRUE(
      details_part(result.error().message).starts_with("update download: transfer closed with "))
      << result.error().message;
  expect_untouched();
}

// The bundle comes through the launcher's one download path: a transfer cut half-way is resumed
// within the call (the host names an ETag) and the bundle installed; one far larger than any
// launcher is stopped while it streams, with nothing left beside the executable either way.
TEST_F(SelfUpdate, ResumesACutBundleAndStopsOneOverTheLimit) {
  // Shared with the route's handler, so the test can read the counters after the download.
  auto resumable = std::make_shared<testing::ResumableBody>();
  resumable->content = bundle;
  resumable->cut_at = bundle.size() / 2;
  testing::serve_resumable(server, "/resumable.tar.gz", resumable);
  Release release{.version = "0.4.1",
                  .url = server.base_url() + "resumable.tar.gz",
                  .signature = sign(key.secret_key, bundle, signed_as("0.4.1"))};
  Status installed_once = download_and_install(release, key.public_key, installed, "0.4.0");
  ASSERT_TRUE(installed_once) << installed_once.error().message;
  EXPECT_EQ(read_text(installed), "the new launcher 0.4.1");
  // The total equals the bundle's size, so the resumed request sent no byte twice. A bundle of 200
  // bytes would be asked for first without a range and then as "bytes=100-".
  EXPECT_EQ(resumable->bytes_sent, bundle.size());
  EXPECT_EQ(resumable->ranges_asked,
            (std::vector<std::string>{"", "bytes=" + std::to_string(bundle.size() / 2) + "-"}));

  // The first half replaced the launcher, and expect_untouched compares with the old text, so that
  // text is put back.
  write_text(installed, "the running launcher 0.4.0");
  // One byte over the limit is the smallest size that must be refused.
  server.serve_generated("/huge.tar.gz", bundle_size_limit + 1, true);
  release.url = server.base_url() + "huge.tar.gz";
  Status refused = download_and_install(release, key.public_key, installed, "0.4.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "update download: the bundle is larger than 537 MB");
  expect_untouched();
}

TEST(ReleaseDocument, ReadsEitherFormAndNamesWhatIsMissing) {
  // This has the four-line layout of a minisign signature but is no real one. Reading a document
  // only decodes the field and does not verify it.
  const std::string signature_text = "untrusted comment: x\nRUQ=\ntrusted comment: t\nAA==\n";
  const std::string signature = base64_encode(signature_text);
  struct Case {
    std::string document;
    std::string version;  // empty: an error is expected
    std::string error;
  };
  // The version may come from "name" or "version", and the address from the top level or from the
  // platform's entry. In the second row both places have an address and the platform's wins. A
  // field given twice is refused at either level, since the two values leave open which one
  // counts.
  const std::vector<Case> cases{
      {R"({"name": "v0.5.0", "url": "https://h/b", "signature": ")" + signature + R"("})", "0.5.0",
       ""},
      {R"({"version": "0.5.0", "platforms": {"linux-x86_64": {"url": "https://h/b", "signature": ")" +
           signature + R"("}}, "url": "https://h/top", "signature": "x"})",
       "0.5.0", ""},
      {R"({"version": "0.5.0", "platforms": {}})", "",
       "release document: no entry for platform linux-x86_64"},
      {R"({"url": "https://h/b", "signature": "x"})", "", "release document: no \"version\" text"},
      {R"({"version": "five", "url": "https://h/b", "signature": "x"})", "",
       "release document: invalid version: five"},
      {R"({"version": "0.5.0", "signature": "x"})", "",
       "release document: the document has no \"url\" text"},
      {R"({"version": "0.5.0", "url": "https://h/b", "signature": "%%"})", "",
       "release document: \"signature\" is not base64"},
      {R"({"version": "0.5.0", "version": "9.9.9", "url": "https://h/b", "signature": "x"})", "",
       "release document: duplicate field `version`"},
      {R"({"version": "0.5.0", "platforms": {"linux-x86_64": {"url": "https://h/b", "url": "x"}}})",
       "", "release document: duplicate field `url`"},
      {R"([1, 2])", "", "release document: not a JSON object"},
  };
  for (const Case& row : cases) {
    // The platform is written out instead of taken from platform_name(), so the expected messages
    // hold on whatever machine runs the test.
    Result<Release> release = read_release_document(row.document, "linux-x86_64");
    if (row.version.empty()) {
      ASSERT_FALSE(release) << row.document;
      EXPECT_EQ(release.error().message, row.error);
    } else {
      ASSERT_TRUE(release) << row.document << ": " << release.error().message;
      EXPECT_EQ(release->version, row.version);
      EXPECT_EQ(release->url, "https://h/b");
      EXPECT_EQ(release->signature, signature_text);
    }
  }
}

// A launcher unpacked under the player's home replaces itself; one the package manager installed
// (owned by another user, here made so with chown as the tests run as root) is left to it.
TEST(CanReplaceExecutable, OnlyWhatTheRunningUserOwns) {
  testing::TempDir folder;
  const std::filesystem::path own = folder / "own/skarnwold-launcher";
  const std::filesystem::path packaged = folder / "usr/bin/skarnwold-launcher";
  const std::filesystem::path in_packaged_folder = folder / "usr/bin/copy";
  for (const auto& file : {own, packaged, in_packaged_folder})
    testing::write_text(file, "#!/bin/sh\n");
  EXPECT_TRUE(selfupdate::can_replace_executable(own));
  // Only the file changes owner here. Its folder still belongs to the running user, so the refusal
  // that follows rests on the file alone.
  ASSERT_EQ(::chown(packaged.c_str(), 54321, 54321), 0);
  EXPECT_FALSE(selfupdate::can_replace_executable(packaged));
  // The folder counts too: the new executable is written beside the old one.
  ASSERT_EQ(::chown(in_packaged_folder.parent_path().c_str(), 54321, 54321), 0);
  // The reverse case: `copy` still belongs to the running user and only its folder does not.
  EXPECT_FALSE(selfupdate::can_replace_executable(in_packaged_folder));
  // A path that does not exist gives a plain false and not an exception.
  EXPECT_FALSE(selfupdate::can_replace_executable(folder / "missing/skarnwold-launcher"));
}

}  // namespace
}  // namespace skarnwold::selfupdate
