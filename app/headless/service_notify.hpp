#pragma once

// Readiness and the status line for a service manager (systemd's
// sd_notify), when the headless agent runs as a user service.

#include <string>

#include "app/state/state.hpp"

namespace agent_app {

// Under a service manager (NOTIFY_SOCKET set): reports readiness, then keeps
// the status line ("2 of 3 stores online") current with every state change.
// Does nothing otherwise.
void announce_service_ready(App& app);
// Tells the service manager that the agent is stopping.
void announce_service_stopping();

// The service manager's status line for a snapshot.
std::string service_status_text(const UiState& state);

}  // namespace agent_app
