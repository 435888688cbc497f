/*
 * Checks the embedded assets against the build output on disk, then the path lookup and content
 * type rules. The byte comparison reads from WEB_DIST_DIR, so that directory must hold the same
 * build the assets were generated from; the other tests use only compiled-in data.
 */
#include "web/web_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string as_text(std::span<const unsigned char> bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<unsigned char> read_built_file(const std::string& rel) {
  // Binary mode stops line ending translation on Windows, which would upset the byte comparison. A
  // file that can't be opened yields an empty vector, not an error.
  std::ifstream in(std::string(WEB_DIST_DIR) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebAssets, EmbeddedFilesAreByteForByteTheBuiltOnes) {
  for (const char* rel : {"index.html", "assets/index.js", "assets/index.css"}) {
    SCOPED_TRACE(rel);
    auto embedded = web::web_asset(rel);
    ASSERT_TRUE(embedded.has_value());
    auto built = read_built_file(rel);
    // Stops here when the built file is missing, since read_built_file shows that only as empty.
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(std::vector<unsigned char>(embedded->begin(), embedded->end()), built);
  }
}

TEST(WebAssets, PageLoadsExactlyTheEmbeddedScriptAndStylesheet) {
  auto page = web::web_asset("index.html");
  ASSERT_TRUE(page.has_value());
  const std::string html = as_text(*page);
  // The tag is matched literally, so reordered attributes or a hashed script name in the build
  // output fail here.
  EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"./assets/index.js\">"), std::string::npos);
  EXPECT_NE(html.find("href=\"./assets/index.css\""), std::string::npos);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_NE(html.find("<title>Crateblossom Print</title>"), std::string::npos);
}

TEST(WebAssets, LooksUpPathsWithOrWithoutOneLeadingSlash) {
  struct Case {
    std::string_view path;
    std::string_view same_as;
  };
  for (const Case& c : {Case{"/index.html", "index.html"}, Case{"", "index.html"}, Case{"/", "index.html"},
                        Case{"/assets/index.js", "assets/index.js"}, Case{"/assets/index.css", "assets/index.css"}}) {
    SCOPED_TRACE(std::string(c.path));
    auto found = web::web_asset(c.path);
    auto expected = web::web_asset(c.same_as);
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(expected.has_value());
    // Equal data pointers show that both spellings reach the same embedded bytes, not just an
    // identical copy.
    EXPECT_EQ(found->data(), expected->data());
  }
}

TEST(WebAssets, AnyOtherPathIsAbsent) {
  // Matching is exact: case is not folded, "." and ".." are not resolved, and a trailing slash is
  // kept.
  for (std::string_view path :
       {"index.htm", "//index.html", "../index.html", "assets", "assets/", "assets/index.js.map", "ASSETS/INDEX.JS",
        "index.html/", "style.css", "src/main.jsx", "./index.html"}) {
    SCOPED_TRACE(std::string(path));
    EXPECT_FALSE(web::web_asset(path).has_value());
  }
}

TEST(WebAssets, ContentTypesLetTheWebviewRunTheModuleScript) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  for (const Case& c :
       {Case{"index.html", "text/html; charset=utf-8"}, Case{"/", "text/html; charset=utf-8"},
        Case{"", "text/html; charset=utf-8"}, Case{"assets/index.js", "text/javascript; charset=utf-8"},
        Case{"assets/index.css", "text/css; charset=utf-8"}, Case{"favicon.ico", "application/octet-stream"}}) {
    SCOPED_TRACE(std::string(c.path));
    // The type comes from the path alone, so "favicon.ico" gets the fallback type whether or not
    // such a file is embedded.
    EXPECT_EQ(web::web_content_type(c.path), c.type);
  }
}

}  // namespace
