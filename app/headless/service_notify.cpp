/*
 * Reduces the shop list to one status line and sends it to the service manager. The ready call
 * sends the first line along with READY=1, then leaves a listener on the shell that works the line
 * out again from each state it receives. The listener's calls share the last line sent.
 */
#include "app/headless/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace agent_app {

std::string service_status_text(const UiState& state) {
  const std::size_t total = state.shops.size();
  if (total == 0) return "no store paired";
  // A shop with no connection state counts only in the total: three shops, one online and one
  // without `conn`, give "1 of 3 stores online".
  const auto online =
      static_cast<std::size_t>(std::count_if(state.shops.begin(), state.shops.end(), [](const ShopSummary& s) {
        return s.conn && s.conn->kind == ConnState::Kind::Online;
      }));
  return std::to_string(online) + " of " + std::to_string(total) + (total == 1 ? " store" : " stores") + " online";
}

void announce_service_ready(App& app) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  const std::string status = service_status_text(snapshot(app));
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
  // Only a changed line is sent again; snapshots come from several threads.
  struct Last {
    std::mutex mutex;
    std::string status;  // guarded by mutex
  };
  auto last = std::make_shared<Last>();
  last->status = status;
  app.shell.listen([last](const UiState& state, const std::string&) {
    std::string now = service_status_text(state);
    // Held through the send, so lines go out in the order they are stored.
    std::lock_guard lock(last->mutex);
    if (now == last->status) return;
    last->status = std::move(now);
    sd_notify(0, ("STATUS=" + last->status).c_str());
  });
}

void announce_service_stopping() {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

}  // namespace agent_app
