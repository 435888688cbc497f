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

// Fetches the archive of `offer` (HTTPS only, redirects included) with the
// client's total time-out and verifies the whole body against the offer's
// signature. The signature's trusted comment must vouch for the offered
// version, newer than `running_version`, on this platform. Returns the
// verified bytes, or the reason there are none.
boost::asio::awaitable<std::expected<std::string, std::string>> download_release(const agent_core::HttpClient& http,
                                                                                 UpdateOffer offer,
                                                                                 MinisignPublicKey key,
                                                                                 std::string running_version);

}  // namespace agent_app::updater
