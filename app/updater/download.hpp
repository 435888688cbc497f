#pragma once

// Downloading a release archive and checking its signature before anything
// else looks at the bytes.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/updater/feed.hpp"
#include "app/updater/minisign.hpp"
#include "core/http.hpp"

namespace agent_app::updater {

// Fetches the archive named by `entry` (HTTPS only) with the client's total
// time-out and verifies the whole body against the entry's signature. Returns
// the verified bytes, or the reason there are none.
boost::asio::awaitable<std::expected<std::string, std::string>> download_release(const agent_core::HttpClient& http,
                                                                                  ReleaseEntry entry,
                                                                                  MinisignPublicKey key);

}  // namespace agent_app::updater
