#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

// What the server operator's tool makes: the documents and archives that the patch and status
// hosts serve to the launcher. Every file is written to a temporary name beside its target and
// renamed into place, so a host never serves half a file.
namespace skarnwold::publish {

struct ClientFile {
  std::filesystem::path absolute;
  std::string relative;  // "/" between names
};

// Every regular file under the client folder (links to files count as files), sorted by relative
// path. Fails on a folder that cannot be read, a name that is not UTF-8 or a dangling link.
Result<std::vector<ClientFile>> list_client_files(const std::filesystem::path& client);

struct ManifestOptions {
  std::filesystem::path client;  // the client folder to describe
  std::string version;
  std::string patch_url_base;  // where the files of `client` are served, without a final "/"
  std::vector<std::string> deletions;
  unsigned threads = 0;  // hashing threads; 0 = one per core
};

// The manifest of every regular file under the client folder (links to files count as files),
// sorted by path, with "/" between folder names. Fails on a folder that cannot be read, a name
// that is not UTF-8, or a deletion that is absolute or climbs out with "..".
Result<Json> build_manifest(const ManifestOptions& options);

// Writes `document` to `file` as indented JSON (two spaces).
Status write_json(const std::filesystem::path& file, const Json& document);

// `folder` as a gzip-compressed tar archive of its content (paths relative to the folder), with
// its digest document (write_archive_digest).
Status pack_mod(const std::filesystem::path& folder, const std::filesystem::path& archive);

// `folder` as a zip archive with every entry under "everquest_rof2/" (Zip64 where sizes need it),
// with its digest document (write_archive_digest).
Status pack_client(const std::filesystem::path& folder, const std::filesystem::path& archive);

// Writes the SHA-256 of `archive` beside it, in ARCHIVE.sha256, as sha256sum writes it
// ("HEX  NAME"): the digest the launcher checks the archive against before unpacking it. The
// archive is read in blocks.
Status write_archive_digest(const std::filesystem::path& archive);

struct StatusDocument {
  std::uint64_t players = 0;
  std::uint64_t uptime_seconds = 0;
  std::optional<std::string> host;
};
Json status_document(const StatusDocument& status);

// True for a pack key the launcher's catalogue can name: lower-case letters, digits and "_".
bool is_pack_key(std::string_view key);

}  // namespace skarnwold::publish
