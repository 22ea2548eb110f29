// The patch manifest's reader: any bytes must give a manifest or an error. A manifest it accepts
// must read back unchanged once written out again, and every path it lets the patcher use must
// stay below the game folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "patcher/manifest.h"

namespace {
namespace fs = std::filesystem;

skarnwold::Json written(const skarnwold::Manifest& manifest) {
  skarnwold::Json files = skarnwold::Json::array();
  for (const skarnwold::ManifestFile& file : manifest.files) {
    files.push_back({{"path", file.path}, {"sha256", file.sha256}, {"size", file.size}});
  }
  return {{"version", manifest.version},
          {"patch_url_base", manifest.patch_url_base},
          {"files", files},
          {"delete", manifest.delete_paths}};
}

// A usable path joined to the game folder must name something strictly below it.
void check_stays_below(std::string_view path) {
  if (!skarnwold::is_usable_manifest_path(path)) return;
  const fs::path game_folder = "/game";
  const fs::path joined = (game_folder / fs::path(std::string(path))).lexically_normal();
  const fs::path relative = joined.lexically_relative(game_folder);
  if (relative.empty() || *relative.begin() == "..") {
    std::fprintf(stderr, "usable path leaves the game folder: %s\n", std::string(path).c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skarnwold;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<Manifest> manifest = parse_manifest(text);
  if (!manifest) return 0;
  for (const ManifestFile& file : manifest->files) {
    check_stays_below(file.path);
    fuzzing::check(file.size <= manifest_file_size_limit, "a size beyond any real file is read");
  }
  for (const std::string& path : manifest->delete_paths) check_stays_below(path);

  const Json document = written(*manifest);
  const Result<Manifest> again = parse_manifest(document.dump());
  if (!again || written(*again) != document) {
    std::fprintf(stderr, "an accepted manifest does not read back the same\n");
    std::abort();
  }
  return 0;
}
