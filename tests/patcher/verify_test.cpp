// verify_install through the dispatcher, against a local HTTPS patch host and real game files.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "patch_server_fixture.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

class VerifyInstallTest : public PatchServerTest {
 protected:
  // Publishes the three files of a small client and puts the same files in the game folder.
  void install_client() {
    const std::vector<ManifestFile> files = {
        publish("eqgame.exe", std::string(4000, 'g')),
        publish("eqmain.dll", std::string(3000, 'm')),
        publish("Resources/spells_us.txt", "spell list\n"),
    };
    for (const ManifestFile& file : files)
      testing::write_text(game() / file.path, files_[file.path]);
    serve_manifest(files);
  }

  // Writes `bytes` over the file's content at `offset`, leaving its size as it was.
  void scribble(const fs::path& file, std::size_t offset, const std::string& bytes) {
    const int descriptor = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(descriptor);
  }
};

TEST_F(VerifyInstallTest, AnIntactInstallIsOkWithTheNumberOfFilesChecked) {
  install_client();
  const Json expected = Json::parse(
      R"({"ok": true, "files_checked": 3, "entries": [], "repair_bytes": 0, "version": "7.1"})");
  EXPECT_EQ(value_of("verify_install"), expected);
  // Again, now through the digest cache: the same verdict.
  EXPECT_EQ(value_of("verify_install"), expected);
}

TEST_F(VerifyInstallTest, DamagedAndMissingFilesAreNamedWithWhatRepairFetches) {
  install_client();
  ASSERT_EQ(value_of("verify_install")["ok"], true);  // the digests are in the cache now

  // Ten bytes written into a file, its size unchanged.
  scribble(game() / "eqmain.dll", 100, "0123456789");
  fs::remove(game() / "Resources/spells_us.txt");
  const Json report = value_of("verify_install");
  EXPECT_EQ(report, Json::parse(R"({"ok": false, "files_checked": 3, "entries": [
    {"name": "eqmain.dll", "ok": false, "size": 3000, "detail": "damaged"},
    {"name": "Resources/spells_us.txt", "ok": false, "size": 11, "detail": "missing"}],
    "repair_bytes": 3011, "version": "7.1"})"));
}

TEST_F(VerifyInstallTest, FailsWhenTheReleaseCannotBeListed) {
  install_client();
  set_manifest("{}", 404);
  EXPECT_TRUE(error_of("verify_install").starts_with("The patch server does not have the file"));
}

}  // namespace
}  // namespace skarnwold
