/*
 * Keeps a record of which installed packs a release would change, and how much each update would
 * fetch. remember_installed_pack stores the index of an installed pack; note_pack_updates later
 * compares it with the release's index and writes the differences to one JSON file;
 * recorded_pack_update answers from that file alone. The link between them is the installed
 * index's digest, which is stored in each record and must match when it is read. The state lives
 * on disk, with no lock here around reading and rewriting it.
 */
#include "store/pack_updates.h"

#include <set>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "outside/host_layout.h"
#include "paths/paths.h"
#include "store/current.h"

namespace skarnwold::store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view updates_file = "pack-updates.json";

fs::path installed_folder(const fs::path& data, std::string_view key) {
  return data / "pack-installed" / key;
}

// The installed index kept for the pack: its digest and content; nothing when none is kept or it
// no longer proves its name.
std::optional<std::pair<std::string, Index>> installed_index(const fs::path& data,
                                                             std::string_view key) {
  std::error_code error;
  for (fs::directory_iterator entry(installed_folder(data, key), error), end;
       !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const std::string digest = name.substr(0, name.find('.'));
    Result<std::string> object = read_file(entry->path());
    if (!object || !is_digest(digest)) continue;
    Result<Index> index = read_index_object(*object, object->size(), digest);
    if (index) return std::pair{digest, std::move(*index)};
  }
  return std::nullopt;
}

// A file that is missing, unreadable, malformed or not a JSON object reads as an empty object, so
// callers can look up and erase keys without checking first.
Json read_updates(const fs::path& data) {
  if (Result<std::string> text = read_file(data / updates_file); text) {
    if (Result<Json> parsed = parse_json(*text); parsed && parsed->is_object()) return *parsed;
  }
  return Json::object();
}

void write_updates(const fs::path& data, const Json& updates) {
  // An unchanged record is not rewritten. Since a missing file reads as empty, an empty record
  // does not create one either.
  if (read_updates(data) == updates) return;
  (void)write_file_atomically(data / updates_file, updates.dump(2) + "\n");
}

}  // namespace

Status remember_installed_pack(std::string_view key, std::string_view index_sha256,
                               std::string_view object) {
  // The key becomes a folder name and the digest a file name, so both are checked before any path
  // is built from them.
  if (!is_pack_key(key) || !is_digest(index_sha256)) return fail("keep pack index: not a pack");
  const fs::path folder = installed_folder(TRY(data_dir()), key);
  const std::string file_name = std::string(index_sha256) + ".json.zst";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("keep pack index: " + error.message());
  // The new index is written before the old ones are removed, so a failed write leaves the earlier
  // index in place.
  if (Status written = write_file_atomically(folder / file_name, object); !written) {
    return fail("keep pack index: ", written.error());
  }
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename() != file_name) fs::remove(entry->path(), error);
  }
  return {};
}

void forget_installed_pack(std::string_view key) {
  if (!is_pack_key(key)) return;
  Result<fs::path> data = data_dir();
  if (!data) return;
  std::error_code error;
  // Removing a folder that does not exist is no error, so a pack that was never remembered passes
  // through here and still has its record erased.
  fs::remove_all(installed_folder(*data, key), error);
  Json updates = read_updates(*data);
  updates.erase(std::string(key));
  write_updates(*data, updates);
}

void note_pack_updates(const http::ClientOptions& options, const Release& release) {
  Result<fs::path> data = data_dir();
  if (!data) return;
  // The record is built anew rather than edited, so a pack skipped by any "continue" below loses
  // the update an earlier call recorded for it.
  Json updates = Json::object();
  std::error_code error;
  for (fs::directory_iterator entry(*data / "pack-installed", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string key = entry->path().filename().string();
    const auto named = release.packs.find(key);
    if (named == release.packs.end()) continue;
    std::optional<std::pair<std::string, Index>> installed = installed_index(*data, key);
    // Equal digests mean equal indexes, so an unchanged pack is settled here without asking for
    // the index object.
    if (!installed || installed->first == named->second.sha256) continue;
    std::optional<Index> offered;
    const ObjectCheck signed_index = [&](std::string_view bytes) -> Status {
      offered = TRY(read_index_object(bytes, named->second.size, named->second.sha256));
      return {};
    };
    const ObjectSource objects = store_objects(options, *data / "pack-index" / key);
    Result<FoundObject> found =
        objects(host_layout::store_index(named->second.sha256), named->second.size, signed_index);
    if (!found || !found->bytes || !offered) continue;
    // The installed digest is stored beside the offered one so that recorded_pack_update can tell
    // which installation the byte count was worked out for.
    updates[key] = {{"release", release.version},
                    {"installed", installed->first},
                    {"index", named->second.sha256},
                    {"bytes", update_bytes(installed->second, *offered)}};
  }
  write_updates(*data, updates);
}

std::optional<PackUpdate> recorded_pack_update(std::string_view key,
                                               std::string_view installed_index_sha256) {
  Result<fs::path> data = data_dir();
  if (!data) return std::nullopt;
  const Json updates = read_updates(*data);
  const Json* update = find_member(updates, std::string(key));
  if (update == nullptr || !update->is_object()) return std::nullopt;
  const Json* release = find_member(*update, "release");
  const Json* installed = find_member(*update, "installed");
  const Json* index = find_member(*update, "index");
  const Json* bytes = find_member(*update, "bytes");
  // The file may have been changed or left over from an earlier installation, so each member's
  // type is checked before it is read. A record made for another installed index counts as none:
  // if it says A and the pack now has B, the caller gets nothing, though the record stays in the
  // file.
  if (release == nullptr || !release->is_number_unsigned() || installed == nullptr ||
      !installed->is_string() || *installed != installed_index_sha256 || index == nullptr ||
      !index->is_string() || bytes == nullptr || !bytes->is_number_unsigned()) {
    return std::nullopt;
  }
  return PackUpdate{.release = release->get<std::uint64_t>(),
                    .installed_index = installed->get<std::string>(),
                    .index = index->get<std::string>(),
                    .bytes = bytes->get<std::uint64_t>()};
}

std::uint64_t update_bytes(const Index& installed, const Index& offered) {
  // The views point into the strings of both indexes, which outlive this set.
  std::set<std::string_view> held;
  for (const IndexFile& file : installed.files) {
    for (const ChunkReference& chunk : file.chunks) held.insert(chunk.sha256);
  }
  std::uint64_t bytes = 0;
  for (const IndexFile& file : offered.files) {
    for (const ChunkReference& chunk : file.chunks) {
      // insert reports true only for a digest not seen before, so one set rules out both installed
      // chunks and repeats within the offer. With A and B installed and A, C, C, D offered, where
      // C is stored in 10 bytes and D in 5, the result is 15.
      if (held.insert(chunk.sha256).second) bytes += chunk.stored_size;
    }
  }
  return bytes;
}

}  // namespace skarnwold::store
