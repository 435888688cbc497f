#pragma once

// The test page: printed on the printer named, or on the default printer of
// the chosen store, or on the spooler's default.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/state/state.hpp"

namespace agent_app {

// Prints the built-in test page on `printer`; without one, on the default
// printer the store `device_id` reported (or the only store's), else on the
// spooler's default. Answers the printer it used. Sends nothing to any store
// and emits nothing.
boost::asio::awaitable<std::expected<std::string, std::string>> test_print(App& app, std::optional<std::string> printer,
                                                                           std::optional<std::string> device_id);

}  // namespace agent_app
