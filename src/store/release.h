#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/minisign.h"
#include "base/result.h"
#include "store/index.h"

// The release document of the signed chunk store: the one object on the patch host that changes.
// It names the current index by digest, carries a version that only grows and the time it
// expires, and is signed with the operator's minisign key, so that a host, mirror or cache can
// withhold a release but can neither roll a player back nor slip in a file.
//
// On the host it is one JSON object: {"release": BODY, "signature": SIGNATURE}, where BODY is the
// signed text (itself JSON: {"version": N, "published": TIME, "expires": TIME, "index": {"name":
// NAME, "size": N, "sha256": DIGEST}, "packs": {KEY: {"name": NAME, "size": N, "sha256": DIGEST},
// …}}, times in RFC 3339 UTC such as "2026-12-23T10:00:00Z") and SIGNATURE the text of a minisign
// signature file for BODY's bytes. Saving the two strings to files lets `minisign -V` check them.
// "packs" names the index of each mod pack published beside the client, under the pack's
// catalogue key; a document without it (as every one was before packs came from the store) offers
// no pack.
namespace skarnwold::store {

// An index named by a release: the size and digest of its stored object.
struct IndexReference {
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const IndexReference&) const = default;
};

// True for a key that may name a pack: 1 to 64 lower-case letters, digits and "_", so that it can
// also name the pack's folder.
bool is_pack_key(std::string_view key);

struct Release {
  std::uint64_t version = 0;
  std::int64_t published = 0;  // Unix seconds
  std::int64_t expires = 0;    // Unix seconds
  std::uint64_t index_size = 0;
  std::string index_sha256;
  // Each mod pack's index, by the pack's key.
  std::map<std::string, IndexReference> packs;

  bool operator==(const Release&) const = default;
};

// A release document stays valid this long after publishing unless the operator says otherwise.
inline constexpr std::int64_t default_release_lifetime_seconds = 7 * 24 * 60 * 60;

// The largest release document read; a real one is well under 1 KiB.
inline constexpr std::uint64_t release_document_size_limit = 64 * 1024;

// The signed document for `release`.
std::string write_release_document(const Release& release, const minisign::SecretKey& key);

// Reads a release document and checks its signature against `key` before anything in the body is
// used. Fails with "The patch server's release is not signed by this server's key. The server may
// be misconfigured or tampered with." when the signature does not verify (another key, a changed
// body), and with "release: …" when the document is not a release document.
Result<Release> read_release_document(std::string_view document, const minisign::PublicKey& key);

// The release's body without checking its signature: for the publishing tool, which reads its own
// last release to number the next.
Result<Release> read_release_document_unchecked(std::string_view document);

// Refuses a release that expired at or before `now` (Unix seconds), with the computer's own date
// beside the release's, since a clock that runs ahead expires every release: "The patch server's
// release expired on 2026-12-23 10:00 UTC, and this computer's clock says it is 2027-03-01 09:00
// UTC. If that is not the right date and time, correct the computer's clock and press Retry;
// otherwise the server may be out of date or tampered with."
Status check_not_expired(const Release& release, std::int64_t now);

// The file in the data folder that remembers, for each patch key, the highest release version
// accepted and its index, so that a host can never take a player back to an older release.
inline constexpr std::string_view accepted_releases_file = "patch-releases.json";

// How the refusal of an older release begins.
inline constexpr std::string_view older_release_lead =
    "The patch server offers an older release of the game files";

// Holds `release` against what `state_file` remembers for `key`, changing nothing: an older
// version is refused ("The patch server offers an older release of the game files than this
// launcher already has. …", with both versions in its details: a cache may still serve the
// document from before a publish), and so is the same version naming another index (one version
// signed twice). A missing or unreadable state file counts as no release accepted.
Status check_accepted(const Release& release, const minisign::PublicKey& key,
                      const std::filesystem::path& state_file);

// check_accepted, and then a newer release is remembered (the file is written atomically); the
// same one changes nothing. A failed write fails with "remember release: " and the system's text.
Status accept_release(const Release& release, const minisign::PublicKey& key,
                      const std::filesystem::path& state_file);

// Checks an object's bytes as one address served them, before anything else uses them; a failure
// sends the request on to the next address.
using ObjectCheck = std::function<Status(std::string_view bytes)>;

// One object as a source found it: its bytes, which passed the request's check; or nothing when no
// address has it, with what each one answered ("https://…/patch/store/release.json returned 404 Not
// Found", separated by "; ").
struct FoundObject {
  std::optional<std::string> bytes;
  std::string absent;
};

// One object of the host by its name below the base address (host_layout), at most `limit`
// bytes, and passing `check` (when given). An error when it could not be asked, sent too much or
// failed its check everywhere. The network fetch and a folder on disk both take this shape.
using ObjectSource = std::function<Result<FoundObject>(std::string_view name, std::uint64_t limit,
                                                       const ObjectCheck& check)>;

// Objects read from a folder laid out as the host (the publishing tool's output).
ObjectSource folder_source(std::filesystem::path root);

// What a build with the patch key says when no address of the host has a release document: such
// a build takes the game files from nowhere else.
inline constexpr std::string_view no_signed_release_text =
    "The patch server has no signed release of the game files. The server may be misconfigured: "
    "press Retry, and tell the server's team if it lasts.";

struct CheckedRelease {
  Release release;
  // Empty when the caller said it knows the release's index (see check_release).
  Index index;
  bool index_read = false;
};

// Tells check_release that the caller has already found the game folder up to date with this
// release's index, which it proved on an earlier call: the index is then neither fetched nor read.
using IndexKnown = std::function<bool(const Release& release)>;

// The whole check of the host's current release: fetches the release document, verified with
// read_release_document, refused when expired at `now` and held against the accepted releases in
// `state_file` (check_accepted), each of those at every address in turn until one offers an
// acceptable document; fails with no_signed_release_text and what each address answered when none
// has one. Then fetches the index it names ("The patch server's release N names an index it does
// not have. The server may be damaged or out of date." when missing), checked with
// read_index_object at every address in turn, and last remembers the release (accept_release).
// When `known` says the caller knows the index, the index steps are left out.
Result<CheckedRelease> check_release(const ObjectSource& source, const minisign::PublicKey& key,
                                     std::int64_t now, const std::filesystem::path& state_file,
                                     const IndexKnown& known = nullptr);

// "2026-12-23T10:00:00Z" for Unix seconds, and back; only this exact form is read.
std::string rfc3339_utc(std::int64_t seconds);
std::optional<std::int64_t> parse_rfc3339_utc(std::string_view text);

}  // namespace skarnwold::store
