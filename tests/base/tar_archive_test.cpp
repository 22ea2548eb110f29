/*
 * Unpacks archives into temporary folders and judges the result by what is on disk afterwards.
 * Ordinary and damaged archives are made with the system's tar and gzip; those with unusual names,
 * links or special files are written entry by entry through libarchive. Most tests pass through
 * one helper that opens and extracts in a single step, and then compare a whole folder tree, or a
 * folder beside the destination that must stay as it was.
 */
#include "base/tar_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::run_program;
using testing::TempDir;
using testing::write_text;

// One archive member. `content_or_target` is the content of a file or the target of a symlink or
// hard link; the other kinds do not use it.
struct Entry {
  enum class Kind { file, folder, symlink, hard_link, fifo, device } kind;
  std::string name;
  std::string content_or_target;
};

// Writes a gzip tar archive with exactly these entries, names as given (GNU tar would strip the
// hostile ones).
void write_tar_gz(const fs::path& file, const std::vector<Entry>& entries) {
  // The assertions below leave only this function, which therefore has to return void.
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
  for (const Entry& row : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, row.name.c_str());
    // The default for every kind; folders replace it below, since a folder without execute
    // permission cannot be entered.
    archive_entry_set_perm(entry, 0644);
    switch (row.kind) {
      case Entry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header comes before the data and carries its length, so the size must be known
        // before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(row.content_or_target.size()));
        break;
      case Entry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case Entry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, row.content_or_target.c_str());
        break;
      case Entry::Kind::hard_link:
        // A hard link is a regular entry with a link target. It gets no size, and no data follows
        // its header.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, row.content_or_target.c_str());
        break;
      case Entry::Kind::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case Entry::Kind::device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << row.name;
    if (row.kind == Entry::Kind::file) {
      archive_write_data(writer, row.content_or_target.data(), row.content_or_target.size());
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
  archive_write_free(writer);
}

// Failures to open and failures to extract come back as one status, so a test need not know which
// step noticed the problem.
Status extract(const fs::path& archive_file, const fs::path& destination) {
  Result<TarGzArchive> archive = TarGzArchive::open(archive_file);
  if (!archive) return fail(archive.error());
  return archive->extract_to(destination);
}

// Every path below `folder` with its content ("" for folders, "->target" for links).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // An ordered map, so comparisons do not depend on the order in which the folder is listed.
  std::map<std::string, std::string> result;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    // Must come first: `is_regular_file` follows links, so a link to a file would otherwise be
    // recorded with that file's content. The iterator lists links to folders but does not descend
    // into them.
    if (entry.is_symlink()) {
      result[name] = "->" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      result[name] = read_text(entry.path());
    } else {
      result[name] = "";
    }
  }
  return result;
}

TEST(TarGzArchive, UnpacksWhatGnuTarPackedOverExistingFiles) {
  TempDir root;
  write_text(root / "source/Textures/deep/a.dds", "texture");
  write_text(root / "source/readme.txt", "new readme");
  fs::create_symlink("Textures/deep", root / "source/shortcut");
  // Packing "." gives member names that begin with "./", which must land directly in the
  // destination.
  ASSERT_EQ(run_program("/bin/tar", {"czf", (root / "pack.tar.gz").string(), "-C",
                                     (root / "source").string(), "."})
                .exit_code,
            0);
  write_text(root / "pack/readme.txt", "old readme");
  write_text(root / "pack/own.ini", "kept");
  // An existing file that shares its content with a file elsewhere: replacing it must not write
  // through to the other name.
  write_text(root / "elsewhere.txt", "untouched");
  fs::create_directories(root / "pack/Textures/deep");
  fs::create_hard_link(root / "elsewhere.txt", root / "pack/Textures/deep/a.dds");

  ASSERT_TRUE(extract(root / "pack.tar.gz", root / "pack"));
  // `own.ini` is not in the archive and has to survive, since unpacking adds to a folder rather
  // than replacing it.
  EXPECT_EQ(snapshot(root / "pack"), (std::map<std::string, std::string>{
                                         {"Textures", ""},
                                         {"Textures/deep", ""},
                                         {"Textures/deep/a.dds", "texture"},
                                         {"own.ini", "kept"},
                                         {"readme.txt", "new readme"},
                                         {"shortcut", "->Textures/deep"},
                                     }));
  // Both names share one inode. Truncating and rewriting `a.dds` in place would make this read
  // "texture".
  EXPECT_EQ(read_text(root / "elsewhere.txt"), "untouched");
}

TEST(TarGzArchive, WritesNothingOutsideTheDestination) {
  TempDir root;
  write_text(root / "outside/victim", "original");
  const std::string outside = (root / "outside").string();
  // Each row tries one way out. `sub/../../escaped` climbs from the pack folder to the root beside
  // it. The symlink rows first create a link and then name a file beneath it: `sub/up` pointing to
  // `../..` is the root, so `sub/up/outside/planted` would land next to the victim. The hard link
  // rows first tie a name to the victim and then write to that name. The last row holds kinds that
  // are neither files, folders nor links.
  const std::vector<std::vector<Entry>> hostile{
      {{Entry::Kind::file, "../escaped", "x"}},
      {{Entry::Kind::file, "sub/../../escaped", "x"}},
      {{Entry::Kind::file, outside + "/absolute", "x"}},
      {{Entry::Kind::symlink, "link", outside}, {Entry::Kind::file, "link/planted", "x"}},
      {{Entry::Kind::symlink, "link", "../outside"}, {Entry::Kind::file, "link/planted", "x"}},
      {{Entry::Kind::folder, "sub", ""},
       {Entry::Kind::symlink, "sub/up", "../.."},
       {Entry::Kind::file, "sub/up/outside/planted", "x"}},
      {{Entry::Kind::hard_link, "hard", outside + "/victim"}, {Entry::Kind::file, "hard", "x"}},
      {{Entry::Kind::hard_link, "hard", "../outside/victim"}, {Entry::Kind::file, "hard", "x"}},
      {{Entry::Kind::fifo, "fifo", ""}, {Entry::Kind::device, "null", ""}},
  };
  for (size_t row = 0; row < hostile.size(); ++row) {
    SCOPED_TRACE(row);
    // A destination for each row, so nothing left by one row can help or hide another.
    const fs::path destination = root / ("pack" + std::to_string(row));
    fs::create_directory(destination);
    std::vector<Entry> entries = hostile[row];
    // Goes last, so it is only unpacked if extraction carries on past the entries before it.
    entries.push_back({Entry::Kind::file, "kept.txt", "fine"});
    write_tar_gz(root / "hostile.tar.gz", entries);

    // Hostile entries are skipped; the rest of the archive is unpacked.
    ASSERT_TRUE(extract(root / "hostile.tar.gz", destination));
    EXPECT_EQ(read_text(destination / "kept.txt"), "fine");
    // Comparing the whole folder catches an added file as well as a changed victim.
    EXPECT_EQ(snapshot(root / "outside"),
              (std::map<std::string, std::string>{{"victim", "original"}}));
    EXPECT_FALSE(fs::exists(root / "escaped"));
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(destination)) {
      // `symlink_status` looks at the entry itself. A link left behind fails even if it points to
      // a regular file, and so do the fifo and the device. A real folder named `link` with
      // `planted` inside it would pass, as that stays within the destination.
      const fs::file_status status = fs::symlink_status(entry.path());
      EXPECT_TRUE(fs::is_regular_file(status) || fs::is_directory(status)) << entry.path();
    }
  }
}

// Links whose text stays inside but whose meaning on disk does not: "s" is the folder itself, so
// "s/../outside" leaves it. Whatever the order of the entries, no such link stays, and nothing is
// written through one.
TEST(TarGzArchive, LinkChainsThatLeadOutAreNotKept) {
  TempDir root;
  write_text(root / "outside/victim", "original");
  // Read as text, `s/../outside` comes down to `outside` within the destination. On disk `s` is
  // the destination, its parent is the root, and the path reaches the real outside folder. In the
  // second chain `m` leads to `s` and so to the same place, but neither exists yet when `x` is
  // unpacked, so looking at the disk at that moment cannot show where `x` will lead.
  const std::vector<std::vector<Entry>> chains{
      {{Entry::Kind::symlink, "s", "."},
       {Entry::Kind::symlink, "x", "s/../outside"},
       {Entry::Kind::file, "x/planted", "x"}},
      // The link's target is missing when it is written; a later entry makes the step that
      // leads out.
      {{Entry::Kind::symlink, "x", "m/../outside"},
       {Entry::Kind::symlink, "s", "."},
       {Entry::Kind::symlink, "m", "s"},
       {Entry::Kind::file, "x/planted", "x"}},
  };
  for (size_t row = 0; row < chains.size(); ++row) {
    SCOPED_TRACE(row);
    const fs::path destination = root / ("pack" + std::to_string(row));
    fs::create_directory(destination);
    write_tar_gz(root / "chain.tar.gz", chains[row]);
    (void)extract(root / "chain.tar.gz", destination);
    // The status of the extraction is ignored on purpose: it may succeed or fail, as long as
    // nothing outside has changed.
    EXPECT_EQ(snapshot(root / "outside"),
              (std::map<std::string, std::string>{{"victim", "original"}}));
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(destination)) {
      if (!entry.is_symlink()) continue;
      // Resolved through the disk, not by its text, because only that shows where a chain leads.
      // The destination is made canonical too, so that a link in the temporary folder's own path
      // does not spoil the comparison.
      const fs::path resolved = fs::weakly_canonical(entry.path(), error);
      EXPECT_TRUE(resolved.string().starts_with(fs::canonical(destination).string()))
          << entry.path() << " -> " << resolved;
    }
  }
}

TEST(TarGzArchive, RefusesToWriteThroughALinkAlreadyInTheDestination) {
  TempDir root;
  fs::create_directories(root / "outside");
  fs::create_directories(root / "pack");
  // This link was there before and does not come from the archive.
  fs::create_directory_symlink(root / "outside", root / "pack/Textures");
  write_tar_gz(root / "pack.tar.gz", {{Entry::Kind::file, "Textures/planted", "x"}});
  Status extracted = extract(root / "pack.tar.gz", root / "pack");
  // Unlike a hostile entry, which is skipped while the rest is unpacked, a link already in the way
  // makes the extraction fail.
  ASSERT_FALSE(extracted);
  EXPECT_NE(extracted.error().message.find("symlink"), std::string::npos)
      << extracted.error().message;
  EXPECT_TRUE(fs::is_empty(root / "outside"));
}

TEST(TarGzArchive, UnpacksIntoAFolderReachedThroughALink) {
  TempDir root;
  fs::create_directories(root / "real/pack");
  // The link is above the destination, not below it. Refusing every link on the way would make
  // such a folder unusable.
  fs::create_directory_symlink(root / "real", root / "linked");
  write_tar_gz(root / "pack.tar.gz", {{Entry::Kind::file, "Data/file.txt", "x"}});
  ASSERT_TRUE(extract(root / "pack.tar.gz", root / "linked/pack"));
  EXPECT_EQ(read_text(root / "real/pack/Data/file.txt"), "x");
  // The link must still be one, not a real folder put in its place.
  EXPECT_TRUE(fs::is_symlink(root / "linked"));
}

TEST(TarGzArchive, ReportsArchivesItCannotRead) {
  TempDir root;
  write_text(root / "source/file.txt", std::string(100000, 'a'));
  // A valid tar file that only lacks the compression, so its row tests the demand for gzip and not
  // the reading of tar.
  ASSERT_EQ(run_program("/bin/tar", {"cf", (root / "plain.tar").string(), "-C",
                                     (root / "source").string(), "file.txt"})
                .exit_code,
            0);
  ASSERT_EQ(run_program("/bin/tar", {"czf", (root / "good.tar.gz").string(), "-C",
                                     (root / "source").string(), "file.txt"})
                .exit_code,
            0);
  const std::string good = read_text(root / "good.tar.gz");
  // An empty `error` means that the wording is left open and only some message is required.
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases{
      {"plain tar", read_text(root / "plain.tar"), "the archive is not gzip-compressed"},
      {"not an archive", "<html>Not Found</html>", "Unrecognized archive format"},
      {"empty file", "", "Unrecognized archive format"},
      {"truncated", good.substr(0, good.size() / 2), "truncated gzip input"},
      {"gzip of something else", "", ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string content = row.content;
    // The content of this row is made here because gzip works on a file. `-k` keeps the input and
    // `-f` overwrites an earlier result.
    if (row.name == "gzip of something else") {
      write_text(root / "text", "just some text, not a tar archive");
      ASSERT_EQ(run_program("/bin/gzip", {"-kf", (root / "text").string()}).exit_code, 0);
      content = read_text(root / "text.gz");
    }
    write_text(root / "bad.tar.gz", content);
    fs::create_directories(root / "pack");
    Status extracted = extract(root / "bad.tar.gz", root / "pack");
    ASSERT_FALSE(extracted);
    if (!row.error.empty()) {
      EXPECT_EQ(extracted.error().message, row.error);
    }
    EXPECT_FALSE(extracted.error().message.empty());
  }

  // A missing file already fails on opening, with the system's own text.
  Result<TarGzArchive> missing = TarGzArchive::open(root / "missing.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace skarnwold
