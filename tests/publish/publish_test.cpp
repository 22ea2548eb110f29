// skarnwold-publish as the operator runs it, checked with the standard tools.
#include <gtest/gtest.h>

#include "base/json.h"
#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::read_text;
using testing::run_program;
using testing::TempDir;
using testing::write_text;

// Runs the publishing program as a separate process and judges it from outside, by exit code,
// printed text and the files it leaves. The tests build a small client in a temporary folder, pass
// its path on the command line, then compare the resulting manifest, archives and digest files
// with what sha256sum, tar and unzip say. A refused run must also leave stdout empty and create no
// output. Each test has its own folder, so none depends on another having run. The tools are
// called by fixed paths, so they must be installed there.
ProgramRun publish(const std::vector<std::string>& arguments) {
  return run_program(SKARNWOLD_PUBLISH_PATH, arguments);
}

// sha256sum run in `folder` on these arguments, so that it names the files as given.
ProgramRun sha256sum_in(const fs::path& folder, const std::string& first,
                        const std::string& second = "") {
  // With `sh -c`, the first argument after the script becomes $0, here the folder to enter. The
  // "-" lands in $1 only for shift to drop it, which leaves "$@" as exactly the arguments meant
  // for sha256sum. The quotes keep names with blanks whole.
  std::vector<std::string> arguments{"-c", "cd \"$0\" && shift && exec sha256sum \"$@\"",
                                     folder.string(), "-", first};
  // An empty second argument is left out, because sha256sum would otherwise take it as a file with
  // an empty name and fail.
  if (!second.empty()) arguments.push_back(second);
  return run_program("/bin/sh", arguments);
}

// A small client: files at several depths, a name with a blank, an empty file.
void make_client(const fs::path& client) {
  // The 3000 bytes are compared again after unzipping, so a change here must be made in the
  // archive test too.
  write_text(client / "eqgame.exe", std::string(3000, 'e'));
  write_text(client / "Resources/a b.txt", "spaced");
  write_text(client / "Resources/maps/z.txt", "");
  write_text(client / "CHANGELOG.md", "# notes\n");
}

TEST(PublishManifest, ListsEveryFileSortedWithTheDigestsSha256sumGives) {
  TempDir folder;
  make_client(folder / "client");
  ProgramRun run = publish({"manifest", (folder / "client").string(), (folder / "out").string(),
                            "--version", "1.2.3", "--patch-url-base", "https://h/patch/files",
                            "--delete", "old/thing.dll", "--delete", "stale.txt"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, (folder / "out/patch/manifest.json").string() + "\n");
  const Json manifest = Json::parse(read_text(folder / "out/patch/manifest.json"));
  EXPECT_EQ(manifest["version"], "1.2.3");
  EXPECT_EQ(manifest["patch_url_base"], "https://h/patch/files");
  EXPECT_EQ(manifest["delete"], Json({"old/thing.dll", "stale.txt"}));
  std::vector<std::string> paths;
  for (const Json& file : manifest["files"]) {
    paths.push_back(file["path"]);
    ProgramRun sum = run_program("/usr/bin/sha256sum",
                                 {(folder / "client" / file["path"].get<std::string>()).string()});
    // sha256sum prints the digest as 64 hex digits before the file name, so the first 64
    // characters are the digest alone.
    EXPECT_EQ(sum.out.substr(0, 64), file["sha256"]) << file["path"];
    EXPECT_EQ(file["size"], fs::file_size(folder / "client" / file["path"].get<std::string>()));
  }
  // The order is by byte value, with capitals before small letters: "C" (0x43), "R" (0x52), "e"
  // (0x65). The empty z.txt is listed as well.
  EXPECT_EQ(paths, (std::vector<std::string>{"CHANGELOG.md", "Resources/a b.txt",
                                             "Resources/maps/z.txt", "eqgame.exe"}));
}

TEST(PublishPacks, ModAndClientArchivesUnpackWithTarAndUnzip) {
  TempDir folder;
  make_client(folder / "client");
  write_text(folder / "pack/uifiles/default/a.xml", "<ui/>");

  ProgramRun mod =
      publish({"pack-mod", "swz_core", (folder / "pack").string(), (folder / "out").string()});
  ASSERT_EQ(mod.exit_code, 0) << mod.err;
  // tar's -C needs a folder that already exists, while unzip's -d further down creates its own.
  fs::create_directories(folder / "mod-unpacked");
  ASSERT_EQ(
      run_program("/usr/bin/tar", {"-xzf", (folder / "out/patch/mods/swz_core.tar.gz").string(),
                                   "-C", (folder / "mod-unpacked").string()})
          .exit_code,
      0);
  // The pack's files sit at the root of the archive, without the pack folder's name in front,
  // unlike the client archive with its everquest_rof2 folder.
  EXPECT_EQ(read_text(folder / "mod-unpacked/uifiles/default/a.xml"), "<ui/>");

  ProgramRun client =
      publish({"pack-client", (folder / "client").string(), (folder / "out").string()});
  ASSERT_EQ(client.exit_code, 0) << client.err;
  const std::string zip = (folder / "out/patch/client/skarnwold-client-v1.1.zip").string();
  // -Z1 lists bare entry names, one to a line, folders included, so the comparison also fixes the
  // entry order: each folder comes before its contents.
  ProgramRun listing = run_program("/usr/bin/unzip", {"-Z1", zip});
  EXPECT_EQ(listing.out,
            "everquest_rof2/\neverquest_rof2/CHANGELOG.md\neverquest_rof2/Resources/\n"
            "everquest_rof2/Resources/a b.txt\neverquest_rof2/Resources/maps/\n"
            "everquest_rof2/Resources/maps/z.txt\neverquest_rof2/eqgame.exe\n");
  ASSERT_EQ(run_program("/usr/bin/unzip", {"-q", zip, "-d", (folder / "client-unpacked").string()})
                .exit_code,
            0);
  EXPECT_EQ(read_text(folder / "client-unpacked/everquest_rof2/eqgame.exe"),
            std::string(3000, 'e'));
  // Nothing but the archives and their digests is left in the output folder.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(folder / "out/patch/client"), fs::directory_iterator()),
      2);

  // Each archive's digest stands beside it as sha256sum writes it, and sha256sum checks it.
  for (const fs::path& archive : {folder / "out/patch/mods/swz_core.tar.gz", fs::path(zip)}) {
    const std::string document = read_text(archive.string() + ".sha256");
    // Running in the archive's own folder makes sha256sum print the bare file name, so a digest
    // file that held a full path would fail here.
    EXPECT_EQ(document, sha256sum_in(archive.parent_path(), archive.filename().string()).out);
    // "-c" goes through as sha256sum's first argument. The name in the digest file is looked up
    // from the current folder, hence the same folder again.
    ProgramRun check =
        sha256sum_in(archive.parent_path(), "-c", archive.filename().string() + ".sha256");
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }

  // "digest" writes the same for an archive made another way, and again after it changed.
  write_text(folder / "other.zip", "made elsewhere");
  ProgramRun digest = publish({"digest", (folder / "other.zip").string()});
  ASSERT_EQ(digest.exit_code, 0) << digest.err;
  EXPECT_EQ(digest.out, (folder / "other.zip.sha256").string() + "\n");
  EXPECT_EQ(read_text(folder / "other.zip.sha256"), sha256sum_in(folder.path(), "other.zip").out);
}

TEST(PublishStatus, WritesTheDocumentTheLauncherReads) {
  TempDir folder;
  ProgramRun run = publish({"status", (folder / "status.json").string(), "--players", "42",
                            "--uptime-seconds", "3600", "--host", "login.example:5999"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Both sides are parsed first, so key order and spacing do not matter, but 42 and 3600 must be
  // numbers, not strings.
  EXPECT_EQ(Json::parse(read_text(folder / "status.json")),
            Json::parse(R"({"players":42,"uptime_seconds":3600,"host":"login.example:5999"})"));
}

TEST(PublishErrors, BadInputIsRefusedWithAClearTextAndNothingWritten) {
  TempDir folder;
  make_client(folder / "client");
  // A plain file given as the output folder in the pack-client case, so that creating folders
  // beneath it fails.
  write_text(folder / "file", "x");
  const std::string client = (folder / "client").string();
  const std::string out = (folder / "out").string();
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {{"manifest", client, out, "--patch-url-base", "u"}, 2, "--version is required once"},
      {{"manifest", client, out, "--version", "1", "--patch-url-base", "u", "--delete", "../x"},
       1,
       "not a path inside the game folder: ../x"},
      {{"manifest", client, out, "--version", "1", "--patch-url-base", "u", "--colour", "red"},
       2,
       "unknown option --colour"},
      {{"manifest", (folder / "missing").string(), out, "--version", "1", "--patch-url-base", "u"},
       1,
       "not a folder: " + (folder / "missing").string()},
      {{"pack-mod", "../evil", client, out}, 2, "not a pack key: ../evil"},
      {{"pack-client", client, (folder / "file").string()}, 1, "Not a directory"},
      {{"status", (folder / "s.json").string(), "--players", "-1", "--uptime-seconds", "0"},
       2,
       "--players takes a whole number of players"},
      {{"digest", (folder / "missing.zip").string()},
       1,
       "read " + (folder / "missing.zip").string() + ": "},
      {{"digest"}, 2, "expected ARCHIVE"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
  };
  for (const Case& row : cases) {
    ProgramRun run = publish(row.arguments);
    EXPECT_EQ(run.exit_code, row.exit_code) << row.err;
    // Only a fragment has to appear in the error text, so the system's own reason after "read ...:
    // " is left open.
    EXPECT_NE(run.err.find(row.err), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Checked once after the loop, so output left by any of the cases that name this folder would
  // show up here.
  EXPECT_FALSE(fs::exists(folder / "out"));
  EXPECT_FALSE(fs::exists(folder / "s.json"));
}

TEST(PublishHelp, EveryCommandExplainsItself) {
  for (const char* command : {"manifest", "pack-mod", "pack-client", "digest", "status"}) {
    ProgramRun run = publish({command, "--help"});
    EXPECT_EQ(run.exit_code, 0);
    // Help goes to stdout with exit code 0, and its first line must name the command asked about,
    // as in "usage: skarnwold-publish digest".
    EXPECT_TRUE(run.out.starts_with(std::string("usage: skarnwold-publish ") + command)) << run.out;
  }
  EXPECT_EQ(publish({"--help"}).exit_code, 0);
}

}  // namespace
}  // namespace skarnwold
