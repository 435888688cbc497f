#pragma once

#include <optional>
#include <span>
#include <string_view>

// The page, script and stylesheet of the agent's window, built by Vite and
// compiled into the executable so the window never loads anything from disk
// or the network.
namespace web {

// The bytes of one built file, by its path relative to the page's base:
// "index.html", "assets/index.js" or "assets/index.css". A single leading
// "/" is accepted, and "" or "/" name the page. Any other path is absent.
std::optional<std::span<const unsigned char>> web_asset(std::string_view path);

// The Content-Type to serve a path with. Module scripts are only run when
// served with a JavaScript type, so the shell must use this rather than
// guess.
std::string_view web_content_type(std::string_view path);

}  // namespace web
