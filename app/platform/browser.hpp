#pragma once

// The browser opener on Linux: xdg-open, in a session of its own. (A macOS
// build puts `open` behind the same function.)

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace agent_app {

// How long the opener may take to fail before it counts as launched. A
// browser that xdg-open runs in the foreground keeps it running for as long
// as the browser is open, so its end is never waited for.
inline constexpr std::chrono::milliseconds opener_grace{500};

// Opens an http or https URL with xdg-open (no shell), detached: it returns
// once the opener has failed, finished, or run for `grace`. Other schemes are
// refused; an opener that fails within `grace` gives a text saying why. One
// still running then is reaped on `reaper` whenever it ends; a failure then
// is logged and `late` (when given) is told the same text, on the reaper.
std::expected<void, std::string> open_in_browser(const std::string& url, const boost::asio::any_io_executor& reaper,
                                                 std::chrono::milliseconds grace = opener_grace,
                                                 std::function<void(const std::string&)> late = {});

}  // namespace agent_app
