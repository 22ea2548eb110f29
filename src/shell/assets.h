#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// The page's files, compiled into the program (cmake/EmbedFolder.cmake) and served from memory.
namespace skarnwold {

struct PageAsset {
  std::string_view path;  // "/index.html", "/assets/sw-logo.png"
  std::string_view content;
};

// The launcher's page: every file under page/ except its tests.
std::span<const PageAsset> page_assets();

// The application icons: the PNG files under icons/ ("/32x32.png", "/128x128.png", ...).
std::span<const PageAsset> icon_assets();

// The page interface script, src/shell/page_interface.js: a table of that one file.
std::span<const PageAsset> page_interface_assets();

struct ServedAsset {
  const PageAsset* asset = nullptr;
  std::string content_type;
};

// The file at exactly `path` ("/assets/sw-logo.png"), or nullptr.
const PageAsset* find_exact_asset(std::span<const PageAsset> table, std::string_view path);

// The file that answers a request for `path` (the address's path, "/" or "/x/y", without query or
// fragment): the path itself, then the path + ".html", then the path + "/index.html", and finally
// "/index.html". Nothing when the table has none of them.
std::optional<ServedAsset> find_page_asset(std::span<const PageAsset> table, std::string_view path);

// The media type for a file name by its extension; "application/octet-stream" when unknown.
std::string content_type_for(std::string_view path);

}  // namespace skarnwold
