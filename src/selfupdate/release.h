#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/minisign.h"
#include "base/result.h"

// The launcher's self-update: the release document at the update endpoint, the signed bundle it
// names, and the installation of the new executable.
namespace skarnwold::selfupdate {

// Releases are signed with minisign keys; the self-update's callers name the keys and signatures
// through this namespace.
using namespace minisign;

// One offered release for this platform.
struct Release {
  std::string version;  // as the document writes it, without a leading "v"
  std::string url;
  // The text of the bundle's minisign signature file.
  std::string signature;
};

// The platform name under which a release document lists this build's bundle, such as
// "linux-x86_64" ("darwin-aarch64" on Apple silicon).
std::string_view platform_name();

// Reads a release document: "version" (or "name"), and the bundle's "url" and "signature" from
// "platforms" under `platform`, or from the top level when the document has no "platforms".
// "signature" is the base64 encoding of the signature file's text (the text itself is accepted
// too). A member named twice in any object makes the document unreadable, as in the patch
// manifest ("release document: duplicate field `version`"). Fails with a text naming what is
// missing or wrong.
Result<Release> read_release_document(std::string_view text, std::string_view platform);

// The largest release document read, in bytes; a larger answer is refused while it streams.
inline constexpr std::uint64_t release_document_size_limit = 1024 * 1024;
// The most an update bundle may be. The launcher's bundle is a few tens of MB; a larger answer is
// no launcher and is stopped before it fills the disk beside the executable.
inline constexpr std::uint64_t bundle_size_limit = 512ull * 1024 * 1024;

// Asks the endpoint (GET, "Accept: application/json", HTTPS only) for the release document.
// Nothing when it answers 204 or offers a version that is not greater than `current_version`;
// otherwise the release for `platform`. Fails with an "update check: ..." text, such as "update
// check: the release document is larger than 1 MiB".
Result<std::optional<Release>> check_for_update(const std::string& endpoint,
                                                std::string_view current_version,
                                                std::string_view platform);

// Downloads the release's bundle (HTTPS only) into a temporary file beside `executable`, never
// holding it whole, verifies its signature against `key` from that file, and only then installs
// it in place of `executable`. The signature's trusted comment must name exactly the version the
// release offers (see trusted_comment.h), and that version must be greater than
// `current_version`: a validly signed old bundle offered under a newer version is refused. When
// any step fails, `executable` is untouched and no temporary file is left. Fails with an "update
// download: ...", "signature: ..." or "update install: ..." text.
Status download_and_install(const Release& release, const PublicKey& key,
                            const std::filesystem::path& executable,
                            std::string_view current_version);

// Whether this launcher may replace its own executable: the executable and its folder belong to
// the user running it and are writable by them. A launcher that the system's package manager
// installed (owned by root, run by a player) is not, and leaves updates to the package manager;
// one unpacked under the player's home is.
bool can_replace_executable(const std::filesystem::path& executable);

// Installs a verified bundle: on Linux a gzip tar holding the launcher's executable
// "skarnwold-launcher", which is written completely beside `executable` and then renamed over it.
// Fails with an "update install: ..." text, leaving `executable` untouched.
Status install_bundle(std::string_view bundle, const std::filesystem::path& executable);
// The same for the bundle in the file open for reading at `bundle` (read from its start).
Status install_bundle_file(int bundle, const std::filesystem::path& executable);

}  // namespace skarnwold::selfupdate
