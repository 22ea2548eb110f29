#pragma once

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

// The SHA-256 of an archive above ("patch/client/skarnwold-client-v1.1.zip.sha256"): one line as
// sha256sum writes it, "HEX  NAME". A document of its own beside the archive, so that launchers
// older than it never see it and a host that lacks it still serves the launchers that ask.
inline std::string archive_digest(std::string_view archive) {
  return std::string(archive) + ".sha256";
}

}  // namespace skarnwold::host_layout
