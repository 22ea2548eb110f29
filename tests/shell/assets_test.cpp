/*
 * Checks how a request path is turned into an embedded page file and a content type. The first two
 * tests use a small table built here or bare paths, so they do not depend on the real page. The
 * last one reads a table made by the build and so checks the embedding step, not the lookup.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace skarnwold {

// Declared outside the unnamed namespace, because inside it the name would have internal linkage
// and could not refer to a definition in another source file.
std::span<const PageAsset> sample_assets();

namespace {

TEST(PageAssets, AnswersThePathThenHtmlThenFolderIndexThenIndex) {
  const std::vector<PageAsset> table{
      {"/index.html", "index"},       {"/about.html", "about"}, {"/mods/index.html", "mods"},
      {"/assets/sw-logo.png", "png"}, {"/app.js", "script"},
  };
  struct Case {
    const char* path;
    const char* content;
    const char* type;
  };
  // "/about" has no entry of its own and gets "/about.html", while "/mods" gets
  // "/mods/index.html". The type follows the file served, so the missing png is answered as
  // text/html. Paths are compared with case, so "/APP.JS" falls through to the index.
  const std::vector<Case> cases{
      {"/", "index", "text/html; charset=utf-8"},
      {"/index.html", "index", "text/html; charset=utf-8"},
      {"/about", "about", "text/html; charset=utf-8"},
      {"/mods", "mods", "text/html; charset=utf-8"},
      {"/mods/", "mods", "text/html; charset=utf-8"},
      {"/assets/sw-logo.png", "png", "image/png"},
      {"/app.js", "script", "text/javascript; charset=utf-8"},
      {"/assets/missing.png", "index", "text/html; charset=utf-8"},
      {"/APP.JS", "index", "text/html; charset=utf-8"},
  };
  for (const Case& row : cases) {
    std::optional<ServedAsset> served = find_page_asset(table, row.path);
    ASSERT_TRUE(served) << row.path;
    EXPECT_EQ(served->asset->content, row.content) << row.path;
    EXPECT_EQ(served->content_type, row.type) << row.path;
  }
  // Without "/index.html" in the table the last fallback has nothing to give, and the result is
  // empty.
  EXPECT_FALSE(find_page_asset(std::vector<PageAsset>{{"/app.js", "x"}}, "/nothing"));
}

TEST(PageAssets, ContentTypesFollowTheExtension) {
  EXPECT_EQ(content_type_for("/style.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/main.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/wordmark.png"), "image/png");
  EXPECT_EQ(content_type_for("/fonts/a.woff2"), "font/woff2");
  // The dot belongs to the folder, so it must not be taken for the start of an extension.
  EXPECT_EQ(content_type_for("/a.dir/README"), "application/octet-stream");
}

// tests/shell/embed_sample, embedded by the build as the page is.
TEST(PageAssets, EmbedsEveryFileButTestsAndNodeModules) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const PageAsset& asset : sample_assets()) {
    found.emplace_back(asset.path, asset.content);
  }
  // Sorted so that the test does not depend on the order in which the build embeds the files.
  std::sort(found.begin(), found.end());
  const std::vector<std::pair<std::string, std::string>> expected{
      {"/deep/empty.png", ""}, {"/deep/kept.css", "body{}"}, {"/index.html", "<p>sample</p>\n"}};
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace skarnwold
