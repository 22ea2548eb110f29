/*
 * Looks up page files in a table held in memory and works out the media type to serve them with. A
 * request path is turned into a short list of candidate paths, tried in order by exact match, and
 * the first hit is paired with the type for its extension. Nothing is copied or kept between
 * calls: the result points into the caller's table, which must outlive it.
 */
#include "shell/assets.h"

#include <array>
#include <utility>

namespace skarnwold {
const PageAsset* find_exact_asset(std::span<const PageAsset> table, std::string_view path) {
  for (const PageAsset& asset : table) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The dot is searched only after the last slash, so "/v1.2/readme" has no extension.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot));
  for (char& character : extension) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  for (const auto& [known, type] : types) {
    if (known == extension) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> find_page_asset(std::span<const PageAsset> table,
                                           std::string_view path) {
  std::string base(path.empty() ? "/" : path);
  // "/" and "/mods/" name folders: their index is the path + "index.html".
  std::string folder_base = base;
  // "/mods/" becomes "/mods", which gives "/mods/index.html" and not a double slash; "/" becomes
  // empty and gives "/index.html".
  if (!folder_base.empty() && folder_base.back() == '/') folder_base.pop_back();
  const std::array<std::string, 4> candidates{base, base + ".html", folder_base + "/index.html",
                                              "/index.html"};
  for (const std::string& candidate : candidates) {
    if (const PageAsset* asset = find_exact_asset(table, candidate)) {
      // The type comes from the path that matched, not the one requested: "/mods" answered by
      // "/mods/index.html" is sent as HTML.
      return ServedAsset{asset, content_type_for(asset->path)};
    }
  }
  return std::nullopt;
}

}  // namespace skarnwold
