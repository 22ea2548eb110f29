#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sha256.h"
#include "fault_server_fixture.h"
#include "net/failure_text.h"

namespace skarnwold {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::run_program;
using testing::write_text;

const std::string saved_state =
    R"({"old_models":true,"classic_spells":false,"takp_icons":false,"perf_preset":"low"})";

class DiskFaultTest : public FaultServerTest {
 protected:
  // An archive and, beside it, the digest document the host publishes for it.
  void publish_with_digest(const std::string& path, const std::string& content) {
    publish(path, content);
    publish(path + ".sha256", sha256_hex(content) + "  " + path.substr(path.rfind('/') + 1) + "\n");
  }

  // An installed pack with a file of its own, and an outdated client file.
  void lay_out_game() {
    write_text(game() / "eqgame.exe", "MZ the game");
    write_text(game() / "data/a.bin", "old content");
    write_text(game() / "_mods/swz_core/.installed", "ok");
    write_text(game() / "_mods/swz_core/readme.txt", "earlier install");
  }

  // The pack still counts as installed and still holds its earlier file.
  void expect_pack_still_installed() {
    EXPECT_EQ(read_text(game() / "_mods/swz_core/readme.txt"), "earlier install");
    const Answer packs = call("get_mod_packs");
    ASSERT_EQ(packs.kind, Answer::Kind::value) << packs.error;
    EXPECT_EQ(packs.value[3]["installed"], true);
  }

  std::string error_of(std::string_view name, const Json& arguments = Json::object()) {
    const Answer answer = call(name, arguments);
    EXPECT_EQ(answer.kind, Answer::Kind::error) << name << ": " << answer.value;
    return answer.error;
  }
};

// A small tmpfs over the whole home folder, which holds the data folder with the state file and the
// game folder; filled up before the commands run.
class FullFileSystemTest : public DiskFaultTest {
 protected:
  void SetUp() override {
    DiskFaultTest::SetUp();
    if (::mount("tmpfs", home_.path().c_str(), "tmpfs", 0, "size=512k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
    GameFolderTest::SetUp();
  }
  void TearDown() override {
    if (mounted_) ::umount2(home_.path().c_str(), MNT_DETACH);
    DiskFaultTest::TearDown();
  }

  // Writes one file until the file system has no room left.
  void fill_up() {
    const int descriptor = ::open((home_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(descriptor, 0);
    const std::string block(4096, 'x');
    while (::write(descriptor, block.data(), block.size()) > 0) {
    }
    ::close(descriptor);
  }

  bool mounted_ = false;
};

TEST_F(FullFileSystemTest, EveryWritingCommandFailsAndLosesNothing) {
  lay_out_game();
  ASSERT_EQ(call("set_mod_state", {{"state", Json::parse(saved_state)}}).kind, Answer::Kind::value);
  const std::string last_good = read_text(data() / "launcher.json");
  // The patch also deletes a file, which must stay while the patch cannot start.
  write_text(game() / "data/old.bin", "old");
  publish_manifest("ok", {{"data/a.bin", noise(100 * 1024)}}, {"data/old.bin"});
  publish("patch/mods/swz_core.tar.gz", tar_gz({{"readme.txt", noise(100 * 1024)}}));
  publish("patch/client/skarnwold-client-v1.1.zip", noise(100 * 1024));
  fill_up();
  const auto before = snapshot(game());

  EXPECT_EQ(error_of("set_mod_state", {{"state",
                                        {{"old_models", false},
                                         {"classic_spells", true},
                                         {"takp_icons", false},
                                         {"perf_preset", "high"}}}}),
            "write state: No space left on device");
  EXPECT_EQ(read_text(data() / "launcher.json"), last_good);
  EXPECT_EQ(call("get_mod_state").value, Json::parse(saved_state));

  // Each download checks the free space first, and a patch the whole of it: nothing is written.
  // Each says so in the player's words, naming what could not be done, with the sizes after.
  const std::string patch_error = error_of("apply_updates");
  EXPECT_EQ(player_part(patch_error),
            "The game files could not be updated: there is not enough free space on the disk. "
            "Free some space and press Retry.");
  EXPECT_TRUE(details_part(patch_error)
                  .starts_with("not enough free space in " + game().string() + ": 102 KB needed, "))
      << patch_error;
  EXPECT_EQ(changed_entries(before, snapshot(game())), std::vector<std::string>{});

  const std::string pack_error = error_of("download_mod_pack", {{"key", "swz_core"}});
  EXPECT_TRUE(player_part(pack_error)
                  .starts_with("SWZ Quality-of-Life could not be downloaded: there is not enough "
                               "free space on the disk."))
      << pack_error;
  EXPECT_TRUE(details_part(pack_error)
                  .starts_with("write chunk: not enough free space in " +
                               (game() / "_mods/swz_core").string() + ": "))
      << pack_error;
  EXPECT_EQ(changed_entries(before, snapshot(game())),
            (std::vector<std::string>{"-_mods/swz_core/.installed"}));
  expect_pack_still_installed();

  const std::string client_error = error_of("download_base_client");
  EXPECT_TRUE(player_part(client_error)
                  .starts_with("The game client could not be downloaded: there is not enough "
                               "free space on the disk."))
      << client_error;
  EXPECT_TRUE(
      details_part(client_error)
          .starts_with("write: not enough free space in " + data().string() + ": 102 KB needed, "))
      << client_error;
  EXPECT_FALSE(fs::exists(data() / "client-download.zip"));
}

// Where no file system can be mounted, a file-size limit on a child runner makes the same
// failure: writes past the limit fail with EFBIG (the signal that would end the process is
// ignored, as the shell passes that on).
TEST_F(DiskFaultTest, FileSizeLimitFailsTheWritesOfAChildRunner) {
  lay_out_game();
  publish_manifest("ok", {{"data/a.bin", noise(300 * 1024)}});
  publish("patch/mods/swz_core.tar.gz", tar_gz({{"readme.txt", noise(300 * 1024)}}));
  auto run_limited = [](const std::vector<std::string>& arguments) {
    std::vector<std::string> shell{"-c", "trap '' XFSZ; ulimit -f 100; exec \"$0\" \"$@\"",
                                   SKARNWOLD_INVOKE_PATH};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return run_program("/bin/sh", shell);
  };
  testing::ProgramRun run = run_limited({"apply_updates"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out,
            Json("write tmp " + (game() / "data/a.bin.skarnwold-tmp").string() + ": File too large")
                    .dump() +
                "\n");
  EXPECT_EQ(read_text(game() / "data/a.bin"), "old content");
  EXPECT_FALSE(fs::exists(game() / "data/a.bin.skarnwold-tmp"));

  run = run_limited({"download_mod_pack", R"({"key": "swz_core"})"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out, "\"write chunk: File too large\"\n");
  expect_pack_still_installed();
}

TEST_F(DiskFaultTest, PathThroughARegularFile) {
  lay_out_game();
  write_text(game() / "data/x", "a file where a folder would go");
  publish_manifest("ok", {{"data/x/b.bin", "new"}});
  EXPECT_EQ(error_of("apply_updates"),
            "mkdir " + (game() / "data/x").string() + ": Not a directory");
  EXPECT_EQ(read_text(game() / "data/x"), "a file where a folder would go");

  publish("patch/mods/velmoor_ui.tar.gz", tar_gz({{"skin.ini", "a"}}));
  write_text(game() / "_mods/velmoor_ui", "a file where the pack folder would go");
  EXPECT_TRUE(
      error_of("download_mod_pack", {{"key", "velmoor_ui"}}).starts_with("create pack dir: "));
  EXPECT_EQ(read_text(game() / "_mods/velmoor_ui"), "a file where the pack folder would go");

  // The client archive unpacks under everquest_rof2, which is a file here.
  write_text(home_ / "zip-source/everquest_rof2/eqgame.exe", "MZ new");
  ASSERT_EQ(
      run_program("/bin/sh", {"-c", "cd \"$0\" && exec zip -q -r \"$1\" everquest_rof2",
                              (home_ / "zip-source").string(), (home_ / "client.zip").string()})
          .exit_code,
      0);
  // Proven by its published digest, the archive is not at fault and stays for the next call.
  publish_with_digest("patch/client/skarnwold-client-v1.1.zip", read_text(home_ / "client.zip"));
  write_text(data() / "everquest_rof2", "a file where the client folder would go");
  EXPECT_EQ(error_of("download_base_client"),
            "mkdir " + (data() / "everquest_rof2").string() + ": Not a directory");
  EXPECT_EQ(read_text(data() / "everquest_rof2"), "a file where the client folder would go");
  EXPECT_TRUE(fs::exists(data() / "client-download.zip"));

  // The data folder is a file: the save fails before writing and the file is left as it was.
  fs::remove_all(data());
  write_text(data(), "a file where the data folder would go");
  EXPECT_TRUE(error_of("set_mod_state", {{"state", Json::parse(saved_state)}})
                  .starts_with("create data dir: "));
  EXPECT_EQ(read_text(data()), "a file where the data folder would go");
}

TEST_F(DiskFaultTest, NameTooLong) {
  lay_out_game();
  const std::string long_name(300, 'n');
  publish_manifest("ok", {{"data/a.bin", "new a"}, {"data/" + long_name + "/b.bin", "new b"}});
  EXPECT_EQ(error_of("apply_updates"),
            "mkdir " + (game() / "data" / long_name).string() + ": File name too long");
  // Files before the failing one are replaced, as the command promises.
  EXPECT_EQ(read_text(game() / "data/a.bin"), "new a");

  // A pack archive holding an entry whose name no file system takes.
  const fs::path source = home_ / "tar-long";
  write_text(source / "short", "x");
  write_text(source / "readme.txt", "new install");
  ASSERT_EQ(run_program("/bin/tar",
                        {"czf", (home_ / "long.tar.gz").string(), "-C", source.string(),
                         "--transform", "s,^short$," + long_name + ",", "readme.txt", "short"})
                .exit_code,
            0);
  publish_with_digest("patch/mods/swz_core.tar.gz", read_text(home_ / "long.tar.gz"));
  EXPECT_TRUE(error_of("download_mod_pack", {{"key", "swz_core"}}).starts_with("extract: "));
  EXPECT_TRUE(fs::exists(game() / "_mods/swz_core/__pack.tar.gz"));
  const Answer packs = call("get_mod_packs");
  EXPECT_EQ(packs.value[3]["installed"], true);
}

}  // namespace
}  // namespace skarnwold
