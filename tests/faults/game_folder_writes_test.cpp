#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "fault_server_fixture.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::run_program;
using testing::write_text;

// Every command that writes the game folder, against links on disk that lead out of it, two
// commands at once, and a command killed at any point.
class GameFolderWritesTest : public FaultServerTest {
 protected:
  fs::path outside() const { return home_ / "outside"; }

  // Room for archives being made, away from a small file system mounted over the home folder.
  testing::TempDir scratch_;

  void SetUp() override {
    FaultServerTest::SetUp();
    write_text(outside() / "victim", "original");
  }

  // The outside folder holds exactly what it held at the start.
  void expect_outside_untouched() {
    EXPECT_EQ(snapshot(outside()), (std::map<std::string, std::string>{{"victim", "original"}}));
  }

  // A gzip tar archive of `source` made by GNU tar, links kept as links.
  std::string tar_of(const fs::path& source) {
    const fs::path archive = home_ / "made.tar.gz";
    EXPECT_EQ(
        run_program("/bin/tar", {"czf", archive.string(), "-C", source.string(), "."}).exit_code,
        0);
    std::string bytes = read_text(archive);
    fs::remove(archive);
    return bytes;
  }

  // A zip of `source`'s content made by zip.
  std::string zip_of(const fs::path& source) {
    const fs::path archive = scratch_ / "made.zip";
    EXPECT_EQ(run_program("/bin/sh", {"-c", "cd \"$0\" && exec zip -q -r --symlinks \"$1\" .",
                                      source.string(), archive.string()})
                  .exit_code,
              0);
    std::string bytes = read_text(archive);
    fs::remove(archive);
    return bytes;
  }
};

TEST_F(GameFolderWritesTest, NoWriterGoesOutThroughALinkChain) {
  // The pack: "s" is the pack folder itself, so "x" -> "s/../../../outside" climbs out on disk
  // although its text looks contained. A plain file beside them is unpacked as usual.
  const fs::path source = home_ / "pack-source";
  write_text(source / "readme.txt", "pack");
  fs::create_symlink(".", source / "s");
  fs::create_symlink("s/../../../outside", source / "x");
  publish("patch/mods/swz_core.tar.gz", tar_of(source));
  const Answer pack = call("download_mod_pack", {{"key", "swz_core"}});
  ASSERT_EQ(pack.kind, Answer::Kind::value) << pack.error;
  const fs::path pack_folder = game() / "_mods/swz_core";
  EXPECT_EQ(read_text(pack_folder / "readme.txt"), "pack");
  EXPECT_FALSE(fs::is_symlink(pack_folder / "x"));

  // Links left on disk by anyone (an older launcher, another program) at the names the later
  // writers use: the marker, the archive, a folder of the game and one of the client.
  fs::remove(pack_folder / ".installed");
  fs::create_symlink(outside() / "victim", pack_folder / ".installed");
  fs::create_symlink(outside() / "victim", pack_folder / "__pack.tar.gz");
  write_text(outside() / ".__pack.tar.gz.resume", "");
  fs::remove(outside() / ".__pack.tar.gz.resume");
  fs::create_symlink("s/../../../outside", pack_folder / "x");
  fs::create_directories(game() / "sub");
  fs::create_symlink(outside(), game() / "sub/out");

  const Answer again = call("download_mod_pack", {{"key", "swz_core"}});
  EXPECT_EQ(again.kind, Answer::Kind::value) << again.error;
  expect_outside_untouched();

  // A patch writing and deleting through the links.
  publish_manifest("ok", {{"_mods/swz_core/x/planted", "x"}, {"sub/out/planted", "y"}});
  const Answer patched = call("apply_updates");
  EXPECT_EQ(patched.kind, Answer::Kind::error);
  expect_outside_untouched();
  publish("patch/manifest.json", Json({{"version", "7.2"},
                                       {"patch_url_base", server_.base_url() + "ok/files"},
                                       {"files", Json::array()},
                                       {"delete", {"sub/out/victim", "_mods/swz_core/x/victim"}}})
                                     .dump());
  (void)call("apply_updates");
  expect_outside_untouched();

  // A client archive with an entry under the same link (the game folder is under the data
  // folder here).
  fs::remove(data() / "eqdir.txt");
  fs::create_directories(data() / "everquest_rof2");
  fs::create_symlink(outside(), data() / "everquest_rof2/out");
  const fs::path client = home_ / "client-source";
  write_text(client / "everquest_rof2/out/planted", "z");
  write_text(client / "everquest_rof2/eqgame.exe", "MZ");
  publish("patch/client/skarnwold-client-v1.1.zip", zip_of(client));
  (void)call("download_base_client");
  expect_outside_untouched();
}

// Neither holds the game folder's lock's file before the folder exists: both wait on the one in
// the data folder, and every file ends complete.
TEST_F(GameFolderWritesTest, TwoPatchProcessesIntoAMissingGameFolder) {
  fs::remove_all(game());
  std::map<std::string, std::string> files;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    files[std::string("data/") + name] = noise(300 * 1024, static_cast<unsigned char>(name[0]));
  }
  publish_manifest("slow", files);
  const pid_t first = testing::start_invoke({"apply_updates"});
  const pid_t second = testing::start_invoke({"apply_updates"});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(testing::wait_for_child(first), 0);
  EXPECT_EQ(testing::wait_for_child(second), 0);
  for (const auto& [path, content] : files) EXPECT_EQ(read_text(game() / path), content) << path;
  for (const auto& entry : fs::recursive_directory_iterator(game())) {
    EXPECT_NE(entry.path().extension(), ".skarnwold-tmp") << entry.path();
  }
  EXPECT_TRUE(fs::exists(data() / ".game-folder.lock"));
}

// A pack download killed at any point leaves the old pack or the new one, never a mix, and the
// next download tidies what the kill left.
TEST_F(GameFolderWritesTest, APackKilledAtAnyPointIsOldOrNew) {
  std::map<std::string, std::string> old_pack;
  std::map<std::string, std::string> new_pack;
  // Enough files that the unpacking takes a while, so that kills land in it as well as in the
  // download before it and the swap after it.
  for (int index = 0; index < 400; ++index) {
    const std::string name = "file" + std::to_string(index) + ".txt";
    old_pack[name] = "old " + name;
    new_pack[name] = noise(2 * 1024, static_cast<unsigned>(index)) + name;
  }
  publish("patch/mods/swz_core.tar.gz", tar_gz(new_pack));
  const fs::path pack = game() / "_mods/swz_core";
  std::mt19937 random(17);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(game() / "_mods");
    for (const auto& [name, content] : old_pack) write_text(pack / name, content);
    write_text(pack / ".installed", "ok");
    const pid_t child = testing::start_invoke({"download_mod_pack", R"({"key": "swz_core"})"});
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    ::kill(child, SIGKILL);
    (void)testing::wait_for_child(child);

    std::map<std::string, std::string> seen;
    for (const auto& [name, content] : snapshot(pack)) {
      if (name.starts_with("file")) seen[name] = content;
    }
    EXPECT_TRUE(seen == old_pack || seen == new_pack) << seen.size() << " files";
  }
  const Answer finished = call("download_mod_pack", {{"key", "swz_core"}});
  ASSERT_EQ(finished.kind, Answer::Kind::value) << finished.error;
  for (const auto& entry : fs::directory_iterator(game() / "_mods")) {
    EXPECT_EQ(entry.path().filename(), "swz_core");
  }
}

// Leftovers of killed runs go at the next run of the command that owns them; the temporary file
// of a download that the run continues stays.
TEST_F(GameFolderWritesTest, StaleTemporaryFilesGoAtTheNextRun) {
  write_text(data() / ".launcher.json.12345.tmp", "half a state");
  ASSERT_EQ(call("set_mod_state", {{"state",
                                    {{"old_models", false},
                                     {"classic_spells", false},
                                     {"takp_icons", false},
                                     {"perf_preset", "low"}}}})
                .kind,
            Answer::Kind::value);
  EXPECT_FALSE(fs::exists(data() / ".launcher.json.12345.tmp"));

  // Of an older launcher, whose temporary names replaced the extension, and of this one.
  write_text(game() / "data/old.skarnwold-tmp", "stale");
  write_text(game() / "data/.old.skarnwold-tmp.resume", "{}");
  write_text(game() / "data/gone.bin.skarnwold-tmp", "stale");
  write_text(game() / "data/.gone.bin.skarnwold-tmp.sha256", std::string(64, 'a'));
  const std::string long_name(255, 'n');
  publish_manifest("ok", {{"data/" + long_name, "a legal name at the limit"}});
  const Answer patched = call("apply_updates");
  ASSERT_EQ(patched.kind, Answer::Kind::value) << patched.error;
  EXPECT_EQ(read_text(game() / "data" / long_name), "a legal name at the limit");
  EXPECT_FALSE(fs::exists(game() / "data/old.skarnwold-tmp"));
  EXPECT_FALSE(fs::exists(game() / "data/.old.skarnwold-tmp.resume"));
  EXPECT_FALSE(fs::exists(game() / "data/gone.bin.skarnwold-tmp"));
  EXPECT_FALSE(fs::exists(game() / "data/.gone.bin.skarnwold-tmp.sha256"));
}

// The client archive on a file system that fills while it unpacks.
class ClientOnAFullDiskTest : public GameFolderWritesTest {
 protected:
  void SetUp() override {
    GameFolderWritesTest::SetUp();
    if (::mount("tmpfs", home_.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
    GameFolderTest::SetUp();
    fs::remove(data() / "eqdir.txt");
  }
  void TearDown() override {
    if (mounted_) ::umount2(home_.path().c_str(), MNT_DETACH);
    GameFolderWritesTest::TearDown();
  }
  bool mounted_ = false;
};

TEST_F(ClientOnAFullDiskTest, AFreshInstallDoesNotLookInstalledAndAnOldOneLosesNothing) {
  // Four hundred one-byte entries: the sizes add up to almost nothing, so the check before
  // unpacking passes, but each file takes a page of the file system, and the disk fills mid-way.
  const fs::path source = scratch_ / "zip-source";
  write_text(source / "everquest_rof2/eqgame.exe", "MZ new game");
  for (int index = 0; index < 400; ++index) {
    write_text(source / ("everquest_rof2/part" + std::to_string(index)), "n");
  }
  publish("patch/client/skarnwold-client-v1.1.zip", zip_of(source));
  fs::remove_all(source);
  const fs::path client = data() / "everquest_rof2";

  const Answer fresh = call("download_base_client");
  ASSERT_EQ(fresh.kind, Answer::Kind::error);
  EXPECT_NE(fresh.error.find("No space left on device"), std::string::npos) << fresh.error;
  EXPECT_EQ(call("get_setup_state").value["client_installed"], false);
  EXPECT_FALSE(fs::exists(client / "eqgame.exe"));
  // The archive stays for the next call.
  EXPECT_TRUE(fs::exists(data() / "client-download.zip"));

  // An installed client: every file keeps its old content or gets the complete new one.
  fs::remove_all(client);
  write_text(client / "eqgame.exe", "MZ old game");
  for (int index = 0; index < 10; ++index) {
    write_text(client / ("part" + std::to_string(index)), "o");
  }
  const Answer over = call("download_base_client");
  ASSERT_EQ(over.kind, Answer::Kind::error);
  EXPECT_NE(over.error.find("No space left on device"), std::string::npos) << over.error;
  EXPECT_EQ(read_text(client / "eqgame.exe"), "MZ old game");
  for (int index = 0; index < 10; ++index) {
    const std::string content = read_text(client / ("part" + std::to_string(index)));
    EXPECT_TRUE(content == "o" || content == "n") << index << ": " << content;
  }
  for (const auto& entry : fs::directory_iterator(client)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".skarnwold-part")) << entry.path();
  }
}

}  // namespace
}  // namespace skarnwold
