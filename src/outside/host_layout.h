#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Where things live on the patch host, below its base address. The launcher asks for them here and
// the operator's publishing tool writes them here: one spelling for both sides.
namespace skarnwold::host_layout {

// The patch manifest.
inline constexpr std::string_view manifest = "patch/manifest.json";
// The full client archive of the first-run setup.
inline constexpr std::string_view client_archive = "patch/client/skarnwold-client-v1.1.zip";
// The launcher's release document (the default update endpoint is this below the patch host).
inline constexpr std::string_view launcher_release = "patch/launcher/manifest.json";

// A mod pack's archive: "patch/mods/KEY.tar.gz".
inline std::string mod_pack_archive(std::string_view key) {
  return "patch/mods/" + std::string(key) + ".tar.gz";
}

// The signed chunk store, the second format of the patch host. Everything in it but the release
// document is immutable and named by a SHA-256 digest (64 lower-case hexadecimal digits), so any
// static host, mirror or cache may keep it forever; the release document is the one object that
// changes, written last.
//
// The signed release document: it names the current index.
inline constexpr std::string_view store_release = "patch/store/release.json";
// Each published release document, kept as it was signed: "patch/store/releases/VERSION.json".
// The publishing tool keeps the chunks of the releases listed here.
inline constexpr std::string_view store_releases = "patch/store/releases/";
inline std::string store_release_copy(std::uint64_t version) {
  return std::string(store_releases) + std::to_string(version) + ".json";
}
// An index, a zstd frame of its JSON, named by the digest of those stored bytes:
// "patch/store/index/DIGEST.json.zst".
inline constexpr std::string_view store_indexes = "patch/store/index/";
inline std::string store_index(std::string_view digest) {
  return std::string(store_indexes) + std::string(digest) + ".json.zst";
}
// A chunk, named by the digest of its uncompressed bytes, under a folder named by the digest's
// first two digits so that no folder holds more than a few thousand names:
// "patch/store/chunks/AB/AB…". The object is a zstd frame when the index gives it a stored size
// smaller than its size, and the bytes themselves otherwise.
inline constexpr std::string_view store_chunks = "patch/store/chunks/";
inline std::string store_chunk(std::string_view digest) {
  return std::string(store_chunks) + std::string(digest.substr(0, 2)) + "/" + std::string(digest);
}

// The SHA-256 of an archive above ("patch/client/skarnwold-client-v1.1.zip.sha256"): one line as
// sha256sum writes it, "HEX  NAME". A document of its own beside the archive, so that launchers
// older than it never see it and a host that lacks it still serves the launchers that ask.
inline std::string archive_digest(std::string_view archive) {
  return std::string(archive) + ".sha256";
}

}  // namespace skarnwold::host_layout
