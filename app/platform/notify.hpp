#pragma once

// Desktop notifications on Linux: the freedesktop notification service on the
// session bus, through GIO's GDBus. A print server has no session bus, or no
// service on it; there nothing is shown, and the log and `watch` carry the
// news instead. (A macOS build puts the user notification centre behind the
// same functions.)

#include <chrono>
#include <expected>
#include <string>

#include "core/runtime/runtime.hpp"

namespace agent_app {

// Why nothing was shown when there is no session bus at all (the usual case
// on a print server, not a failure).
inline constexpr std::string_view no_session_bus_text = "no session bus";

// Shows one notification and waits (at most `limit`) for the service's
// answer. Text from printers is untrusted: it is escaped for services that
// read markup in the body. Blocks: call it off the io threads.
std::expected<void, std::string> show_notification(const std::string& title, const std::string& body,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(5));

// The same on the runtime's blocking pool, without waiting; a failure other
// than a missing bus is logged once at debug level.
void send_desktop_notification(agent_core::Runtime& runtime, std::string title, std::string body);

}  // namespace agent_app
