// Stands in for update_client.cpp until the HTTP client is part of the build.
#include "selfupdate/release.h"

namespace skarnwold::selfupdate {

Result<std::optional<Release>> check_for_update(const std::string&, std::string_view,
                                                std::string_view) {
  return fail("update check: not available in this build");
}

Status download_and_install(const Release&, const PublicKey&, const std::filesystem::path&) {
  return fail("update download: not available in this build");
}

}  // namespace skarnwold::selfupdate
