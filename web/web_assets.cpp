/*
 * Finds a built file by exact path in the table that web_assets_data.inc supplies, and works out
 * content types from the path's ending alone, without consulting that table.
 */
#include "web/web_assets.hpp"

#include <cstddef>

namespace web {
namespace {

struct Asset {
  std::string_view path;
  std::span<const unsigned char> bytes;
};

#include "web_assets_data.inc"

}  // namespace

std::optional<std::span<const unsigned char>> web_asset(std::string_view path) {
  // Only one slash goes, so "//index.html" is looked up as "/index.html", while "/" becomes empty
  // and then names the page.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const Asset& asset : assets) {
    if (asset.path == path) return asset.bytes;
  }
  return std::nullopt;
}

std::string_view web_content_type(std::string_view path) {
  if (path.empty() || path == "/" || path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace web
