/*
 * Describes and packs folders for the patch and status hosts. list_tree walks a folder into sorted
 * entries; build_manifest sees them through list_client_files, which reduces them to files, while
 * the two packers take the whole tree, folders included. Both packers write to a temporary name,
 * close the archive, rename it over the target and then write its digest, in that order. A packer
 * that gives up removes its temporary file and returns the reason as a Status.
 */
#include "publish.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/relative_path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "outside/host_layout.h"

namespace skarnwold::publish {
namespace fs = std::filesystem;

namespace {

struct Entry {
  fs::path absolute;
  std::string relative;    // "/" between names
  fs::file_status status;  // of the entry itself, links not followed
};

// Everything under `folder`, sorted by relative path, folders included.
Result<std::vector<Entry>> list_tree(const fs::path& folder) {
  if (!is_folder(folder)) return fail("not a folder: " + path_text(folder));
  std::vector<Entry> entries;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, error);
  // The walk does not enter folders reached through links, so a link that points back up the tree
  // cannot make it loop. An error while opening or stepping ends the loop and is reported after
  // it, so a partly read tree is never returned as complete.
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::path relative = walk->path().lexically_relative(folder);
    // The relative path ends up in JSON and in archive names that are marked as UTF-8, so another
    // encoding is refused here, before anything is written.
    if (!is_valid_utf8(relative.native())) {
      return fail("name is not UTF-8: " + path_text(walk->path()));
    }
    entries.push_back({walk->path(), relative.generic_string(), walk->symlink_status()});
  }
  if (error) return fail("read " + path_text(folder) + ": " + error.message());
  // The order is by bytes, and a folder comes before its own content because a prefix sorts first:
  // "maps" precedes "maps/a.txt". The packers rely on this to add a folder's entry ahead of the
  // files in it.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.relative < b.relative; });
  return entries;
}

// A name of our own beside `target` for writing before the rename.
fs::path temporary_beside(const fs::path& target) {
  // The random number keeps two runs for the same target apart, and staying in the same folder
  // keeps the rename within one file system. "/srv/ui.zip" becomes something like
  // "/srv/.ui.zip.3141592653".
  std::random_device random;
  return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(random()));
}

Status prepare_parent(const fs::path& target) {
  if (Status made = create_folders(target.parent_path()); !made) {
    return fail("create " + path_text(target.parent_path()) + ": " + made.error().message);
  }
  return {};
}

Status rename_into_place(const fs::path& temporary, const fs::path& target) {
  std::error_code error;
  // The rename replaces an existing target in one step, so a reader finds either the old archive
  // or the new one. The archive must be closed before this, or the target could lack its last
  // blocks.
  fs::rename(temporary, target, error);
  if (error) {
    fs::remove(temporary, error);
    return fail("write " + path_text(target) + ": " + error.message());
  }
  return {};
}

}  // namespace

bool is_pack_key(std::string_view key) {
  // The check for an empty key is needed because all_of is true for an empty range. "ui_2" passes,
  // while "Ui-2" stops at the capital letter.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Result<std::vector<ClientFile>> list_client_files(const fs::path& client) {
  std::vector<ClientFile> files;
  for (Entry& entry : TRY(list_tree(client))) {
    // The stored status describes the entry itself, so this skips real folders only. The checks
    // below ask about the path instead, to tell a link to a file from a link to a folder or to
    // nothing.
    if (fs::is_directory(entry.status)) continue;
    if (!is_folder(entry.absolute) && !path_exists(entry.absolute)) {
      return fail("dangling link: " + path_text(entry.absolute));
    }
    if (is_folder(entry.absolute)) continue;  // a link to a folder: its files are not listed
    files.push_back({std::move(entry.absolute), std::move(entry.relative)});
  }
  return files;
}

Result<Json> build_manifest(const ManifestOptions& options) {
  // The deletions are checked before the client is listed and hashed, so a bad one fails at once
  // and not after minutes of reading.
  for (const std::string& deletion : options.deletions) {
    if (!is_safe_relative_path(deletion))
      return fail("not a path inside the game folder: " + deletion);
  }
  const std::vector<ClientFile> files = TRY(list_client_files(options.client));

  // Hash on every core; each result lands in its file's slot, so the order stays the sorted one.
  std::vector<Result<std::string>> digests(files.size(), fail("not hashed"));
  std::vector<std::uint64_t> sizes(files.size(), 0);
  // The shared counter hands each file index to exactly one worker. No two threads touch the same
  // slot of the vectors, whose length is fixed by now, so no lock is needed.
  std::atomic<size_t> next{0};
  const unsigned threads =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  // There are never more workers than files: 8 threads and 3 files start 3 workers. An empty
  // client still starts one, which finds no index to take and ends.
  for (unsigned index = 0; index < std::min<size_t>(threads, std::max<size_t>(files.size(), 1));
       ++index) {
    workers.emplace_back([&] {
      for (size_t file = next++; file < files.size(); file = next++) {
        digests[file] = sha256_file(files[file].absolute);
        std::error_code error;
        sizes[file] = fs::file_size(files[file].absolute, error);
      }
    });
  }
  // The results may be read only after every worker is joined. The join also has to come before
  // the returns below, because destroying a thread that is still joinable ends the program.
  for (std::thread& worker : workers) worker.join();

  Json listed = Json::array();
  for (size_t index = 0; index < files.size(); ++index) {
    // The slots are checked in path order, so with several unreadable files the error names the
    // first by path, whichever worker failed first.
    if (!digests[index]) {
      return fail("read " + path_text(files[index].absolute) + ": " +
                  digests[index].error().message);
    }
    Json file = Json::object();
    file["path"] = files[index].relative;
    file["sha256"] = *digests[index];
    file["size"] = sizes[index];
    listed.push_back(std::move(file));
  }
  Json manifest = Json::object();
  manifest["version"] = options.version;
  manifest["patch_url_base"] = options.patch_url_base;
  manifest["files"] = std::move(listed);
  // The key is left out when there is nothing to delete; no empty array is written.
  if (!options.deletions.empty()) manifest["delete"] = options.deletions;
  return manifest;
}

Status write_json(const fs::path& file, const Json& document) {
  TRY_STATUS(prepare_parent(file));
  if (Status written = write_file_atomically(file, document.dump(2) + "\n"); !written) {
    return fail("write " + path_text(file) + ": " + written.error().message);
  }
  return {};
}

Status pack_mod(const fs::path& folder, const fs::path& archive_path) {
  // The tree is listed before the archive is created, so an unreadable folder leaves nothing
  // behind. Links are packed as links here, unlike in pack_client.
  const std::vector<Entry> entries = TRY(list_tree(folder));
  TRY_STATUS(prepare_parent(archive_path));
  const fs::path temporary = temporary_beside(archive_path);

  struct archive* writer = archive_write_new();
  // Callers pass text that belongs to the writer, but it is copied into a std::string before this
  // body runs, so the message is still valid after the writer is freed. The writer is freed first,
  // which closes the file that is then removed.
  auto give_up = [&](const std::string& message) {
    archive_write_free(writer);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail("write " + path_text(archive_path) + ": " + message);
  };
  // The filter and the format have to be chosen before the file is opened. Restricted pax writes
  // plain tar headers and adds extended ones only where an entry needs them, as for a very long
  // name.
  if (archive_write_add_filter_gzip(writer) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(writer) != ARCHIVE_OK ||
      archive_write_open_filename(writer, temporary.c_str()) != ARCHIVE_OK) {
    return give_up(archive_error_string(writer));
  }
  std::vector<char> buffer(256 * 1024);
  for (const Entry& entry : entries) {
    struct archive_entry* header = archive_entry_new();
    archive_entry_set_pathname_utf8(header, entry.relative.c_str());
    // Only the read, write and execute bits are kept, so a mode of 04755 is stored as 0755.
    // Neither an owner nor a time is set on the header.
    archive_entry_set_perm(header, static_cast<mode_t>(entry.status.permissions()) & 0777);
    // Stays -1 for links and folders, which have no data; the copy loop and the closing calls
    // below test for it.
    int input = -1;
    if (fs::is_symlink(entry.status)) {
      archive_entry_set_filetype(header, AE_IFLNK);
      archive_entry_set_symlink(header, fs::read_symlink(entry.absolute).c_str());
    } else if (fs::is_directory(entry.status)) {
      archive_entry_set_filetype(header, AE_IFDIR);
    } else if (fs::is_regular_file(entry.status)) {
      archive_entry_set_filetype(header, AE_IFREG);
      // A tar header comes before the data and states its length, so the size must be known before
      // the first block is read.
      archive_entry_set_size(header, static_cast<la_int64_t>(fs::file_size(entry.absolute)));
      input = ::open(entry.absolute.c_str(), O_RDONLY | O_CLOEXEC);
      if (input < 0) {
        archive_entry_free(header);
        return give_up(path_text(entry.absolute) + ": " + system_error_text(errno));
      }
    } else {
      archive_entry_free(header);
      return give_up("not a file, folder or link: " + path_text(entry.absolute));
    }
    const int written = archive_write_header(writer, header);
    archive_entry_free(header);
    // A warning from the library counts as a failure too, since anything but ARCHIVE_OK gives up.
    // The input is closed here because give_up knows only the writer and the temporary file.
    if (written != ARCHIVE_OK) {
      if (input >= 0) ::close(input);
      return give_up(archive_error_string(writer));
    }
    // A read of 0 bytes is the end of the file. With the 256 KiB buffer a file of 600 KiB normally
    // passes in blocks of 262144, 262144 and 90112 bytes, so memory use does not grow with the
    // file.
    for (ssize_t count; input >= 0 && (count = ::read(input, buffer.data(), buffer.size())) != 0;) {
      if (count < 0 || archive_write_data(writer, buffer.data(), static_cast<size_t>(count)) < 0) {
        ::close(input);
        return give_up(count < 0 ? system_error_text(errno) : archive_error_string(writer));
      }
    }
    if (input >= 0) ::close(input);
  }
  // Closing writes the end of the tar and the last compressed data, so a full disk may show up
  // only here. It is checked before the rename so that a truncated archive does not replace a good
  // one.
  if (archive_write_close(writer) != ARCHIVE_OK) return give_up(archive_error_string(writer));
  archive_write_free(writer);
  TRY_STATUS(rename_into_place(temporary, archive_path));
  return write_archive_digest(archive_path);
}

Status pack_client(const fs::path& folder, const fs::path& archive_path) {
  const std::vector<Entry> entries = TRY(list_tree(folder));
  TRY_STATUS(prepare_parent(archive_path));
  const fs::path temporary = temporary_beside(archive_path);
  int error_code = 0;
  // ZIP_EXCL makes the call fail if the temporary name already exists, so entries are never added
  // to somebody else's archive.
  zip_t* archive = zip_open(temporary.c_str(), ZIP_CREATE | ZIP_EXCL, &error_code);
  if (archive == nullptr) {
    // There is no archive to ask for the error text, so it is built from the code alone. The text
    // is copied before zip_error_fini releases it.
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("write " + path_text(archive_path) + ": " + message);
  }
  auto give_up = [&](const std::string& message) {
    zip_discard(archive);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail("write " + path_text(archive_path) + ": " + message);
  };
  const std::string top = "everquest_rof2/";
  // The top folder gets an entry of its own, so that even an empty client unpacks to a folder.
  if (zip_dir_add(archive, top.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
    return give_up(zip_strerror(archive));
  }
  for (const Entry& entry : entries) {
    const std::string name = top + entry.relative;
    // This asks about the path and not the stored status: a link to a folder becomes a folder
    // entry without content, and a link to a file is stored as the file's bytes.
    if (is_folder(entry.absolute)) {
      if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
        return give_up(zip_strerror(archive));
      }
      continue;
    }
    // The file is read only when the archive is written out, in blocks.
    zip_source_t* source = zip_source_file(archive, entry.absolute.c_str(), 0, -1);
    if (source == nullptr) return give_up(zip_strerror(archive));
    // The archive takes over the source only when the call succeeds; after a failure it still
    // belongs to this function and has to be freed here.
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      return give_up(zip_strerror(archive));
    }
  }
  // This is where the files are read, compressed and written, so an unreadable file may fail here
  // and not in the loop. After a failure the archive is still open, which lets give_up discard it.
  if (zip_close(archive) != 0) return give_up(zip_strerror(archive));
  TRY_STATUS(rename_into_place(temporary, archive_path));
  return write_archive_digest(archive_path);
}

// The digest goes up after the archive: a launcher that asks in between sees the new archive
// against the old digest, refuses it and fetches it again on Retry, never unpacking a mix.
Status write_archive_digest(const fs::path& archive) {
  // The digest is taken from the finished file under its final name, which is why both packers
  // call this after their rename.
  Result<std::string> digest = sha256_file(archive);
  if (!digest) return fail("read " + path_text(archive) + ": " + digest.error().message);
  const fs::path document = host_layout::archive_digest(archive.string());
  // Only the file name is written, without its folder, so that sha256sum -c works from the folder
  // that holds both files.
  const std::string line = *digest + "  " + archive.filename().string() + "\n";
  if (Status written = write_file_atomically(document, line); !written) {
    return fail("write " + path_text(document) + ": " + written.error().message);
  }
  return {};
}

Json status_document(const StatusDocument& status) {
  Json document = Json::object();
  document["players"] = status.players;
  document["uptime_seconds"] = status.uptime_seconds;
  // A status without a host has no "host" key at all; it is not written as null.
  if (status.host) document["host"] = *status.host;
  return document;
}

}  // namespace skarnwold::publish
