/*
 * Snapshots go to a copy of the listener list, taken under the mutex, so a listener may itself
 * call listen() without deadlocking.
 */
#include "app/shell.hpp"

namespace agent_app {

void Shell::emit(const UiState& state, const std::string& json) {
  std::vector<Listener> listeners;
  {
    std::lock_guard lk(m_listeners_mutex);
    listeners = m_listeners;
  }
  for (const auto& l : listeners) l(state, json);
  deliver_to_window("agent-state", json);
}

void Shell::listen(Listener listener) {
  std::lock_guard lk(m_listeners_mutex);
  m_listeners.push_back(std::move(listener));
}

}  // namespace agent_app
