#include "app/shell.hpp"

namespace agent_app {

void Shell::emit(std::string_view event, const std::string& payload) {
  std::vector<Listener> listeners;
  {
    std::lock_guard lk(m_listeners_mutex);
    listeners = m_listeners;
  }
  for (const auto& l : listeners) l(event, payload);
  deliver_to_window(event, payload);
}

void Shell::listen(Listener listener) {
  std::lock_guard lk(m_listeners_mutex);
  m_listeners.push_back(std::move(listener));
}

}  // namespace agent_app
