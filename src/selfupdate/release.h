#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "selfupdate/minisign.h"

// The launcher's self-update: the release document at the update endpoint, the signed bundle it
// names, and the installation of the new executable.
namespace skarnwold::selfupdate {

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
// too). Fails with a text naming what is missing or wrong.
Result<Release> read_release_document(std::string_view text, std::string_view platform);

// Asks the endpoint (GET, "Accept: application/json", HTTPS only) for the release document.
// Nothing when it answers 204 or offers a version that is not greater than `current_version`;
// otherwise the release for `platform`. Fails with an "update check: ..." text.
Result<std::optional<Release>> check_for_update(const std::string& endpoint,
                                                std::string_view current_version,
                                                std::string_view platform);

// Downloads the release's bundle (HTTPS only), verifies its signature against `key` and only then
// installs it in place of `executable`. When any step fails, `executable` is untouched. Fails with
// an "update download: ...", "signature: ..." or "update install: ..." text.
Status download_and_install(const Release& release, const PublicKey& key,
                            const std::filesystem::path& executable);

// Installs a verified bundle: on Linux a gzip tar holding the launcher's executable
// "skarnwold-launcher", which is written completely beside `executable` and then renamed over it.
// Fails with an "update install: ..." text, leaving `executable` untouched.
Status install_bundle(std::string_view bundle, const std::filesystem::path& executable);

}  // namespace skarnwold::selfupdate
