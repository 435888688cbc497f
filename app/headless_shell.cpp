/*
 * Serves the agent when there is no desktop: shell requests go to the platform helpers, a restart
 * replaces the process image, and a service manager is told how many stores are online. That count
 * is read from the snapshot's JSON, first from a snapshot taken at readiness, then from the
 * payload of each "agent-state" event. The listener remembers the last line sent and stays silent
 * while it is unchanged.
 */
#include "app/headless_shell.hpp"

#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/platform.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace agent_app {

std::expected<bool, std::string> HeadlessShell::autostart_enabled() { return autostart_entry_enabled(); }

std::expected<void, std::string> HeadlessShell::set_autostart(bool enabled) { return set_autostart_entry(enabled); }

std::expected<void, std::string> HeadlessShell::open_url(const std::string& url) { return open_in_browser(url); }

// Returns only on failure, since a successful exec never comes back; destructors do not run then,
// and the process id stays the same.
std::expected<void, std::string> HeadlessShell::restart() {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  std::vector<char*> args;
  args.reserve(m_argv.size() + 1);
  // These pointers reach into the strings of `m_argv`, which must stay untouched until the exec.
  for (auto& a : m_argv) args.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  // The new image starts with only stdin, stdout and stderr; should exec
  // fail, everything stays open for the program that keeps running.
  agent_core::mark_descriptors_close_on_exec();
  ::execv(exe->c_str(), args.data());
  return std::unexpected(agent_core::system_error_text(errno));
}

std::optional<ControlGuard> take_headless_guard() {
  auto guard = ControlGuard::take();
  if (guard) return std::move(*guard);
  if (guard.error().kind == GuardError::Kind::Running) {
    (void)std::fprintf(stderr, "%s; not starting a second one. See it with \"crateblossom-print status\".\n",
                       guard.error().text.c_str());
  } else {
    (void)std::fprintf(stderr, "error while running Crateblossom Print: %s\n", guard.error().text.c_str());
  }
  return std::nullopt;
}

std::expected<void, std::string> headless_show_window() {
  return std::unexpected(std::string("this agent runs without a window (headless)"));
}

std::string service_status_text(const std::string& snapshot_json) {
  // With exceptions switched off, malformed text yields a discarded value, which fails the object
  // test below.
  auto state = nlohmann::json::parse(snapshot_json, nullptr, false);
  // Empty means "not a snapshot", as distinct from "no store paired"; the listener relies on it to
  // keep the last line.
  if (!state.is_object() || !state.contains("shops") || !state["shops"].is_array()) return {};
  std::size_t online = 0;
  const std::size_t total = state["shops"].size();
  for (const auto& shop : state["shops"]) {
    const auto conn = shop.find("conn");
    // A missing or null `conn` leaves the shop in the total only: two shops, one of them online,
    // give "1 of 2 stores online".
    if (conn != shop.end() && conn->is_object() && conn->value("state", "") == "online") ++online;
  }
  if (total == 0) return "no store paired";
  return std::to_string(online) + " of " + std::to_string(total) + (total == 1 ? " store" : " stores") + " online";
}

void announce_service_ready(App& app) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  const std::string status = service_status_text(to_json(snapshot(app)));
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
  // Only a changed line is sent again; events come from several threads.
  struct Last {
    std::mutex mutex;
    std::string status;
  };
  // Shared ownership keeps the mutex and text alive for the listener after this function returns.
  auto last = std::make_shared<Last>();
  last->status = status;
  app.shell.listen([last](std::string_view event, const std::string& payload) {
    if (event != "agent-state") return;
    std::string now = service_status_text(payload);
    std::lock_guard lock(last->mutex);
    if (now.empty() || now == last->status) return;
    last->status = now;
    sd_notify(0, ("STATUS=" + now).c_str());
  });
}

void announce_service_stopping() {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

}  // namespace agent_app
