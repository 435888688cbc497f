/*
 * Bridges calls that may come from other threads to the window, which belongs to the main thread.
 * Showing the window and delivering events are posted to the main event loop and not waited for,
 * while a restart from another thread waits for its result. The window pointer is therefore read
 * on the main thread alone, and the autostart and browser calls run directly on the caller's
 * thread.
 */
#include "shell/qt/qt_shell.hpp"

#include <QCoreApplication>
#include <QThread>

#include "app/platform/autostart.hpp"
#include "app/platform/browser.hpp"
#include "app/platform/program.hpp"
#include "core/log.hpp"
#include "shell/qt/activation_policy.hpp"
#include "shell/qt/main_window.hpp"

namespace cb_shell {

namespace {

// Needs a live application object, since instance() is dereferenced unchecked.
bool on_main_thread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

}  // namespace

QtShell::QtShell(std::vector<std::string> argv, boost::asio::any_io_executor reaper)
    : m_argv(std::move(argv)), m_reaper(std::move(reaper)) {}

std::expected<bool, std::string> QtShell::autostart_enabled() { return agent_app::autostart_entry_enabled(); }

std::expected<void, std::string> QtShell::set_autostart(bool enabled) {
  return agent_app::set_autostart_entry(enabled);
}

std::expected<void, std::string> QtShell::open_url(const std::string& url) {
  return agent_app::open_in_browser(url, m_reaper);
}

std::expected<void, std::string> QtShell::open_url_watched(const std::string& url, const LateOpenFailure& late) {
  return agent_app::open_in_browser(url, m_reaper, agent_app::opener_grace, late);
}

void QtShell::show_main_window() {
  if (on_main_thread()) {
    show_here();
  } else {
    QMetaObject::invokeMethod(
        this, [this] { show_here(); }, Qt::QueuedConnection);
  }
}

void QtShell::show_here() {
  set_activation_policy(ActivationPolicy::Regular);
  // Until set_window has run, a show request is dropped, not remembered.
  if (m_window == nullptr) return;
  m_window->bring_to_front();
}

// The name and payload are copied into QStrings before queueing, because the caller's view and
// string may be gone when the lambda runs.
void QtShell::deliver_to_window(std::string_view event, const std::string& payload) {
  // Emitting happens on runtime threads; the page lives on the main thread.
  QMetaObject::invokeMethod(
      this,
      [this, name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size())),
       body = QString::fromStdString(payload)] {
        if (m_window != nullptr) m_window->deliver_event(name, body);
      },
      Qt::QueuedConnection);
}

std::expected<void, std::string> QtShell::restart() {
  if (on_main_thread()) return restart_here();
  std::expected<void, std::string> result;
  // Blocks until the main loop has run the lambda, which keeps the captured reference to result
  // valid. On the main thread itself this would deadlock, hence the direct call above; a caller
  // must not hold anything the main thread is waiting for.
  QMetaObject::invokeMethod(
      this, [this, &result] { result = restart_here(); }, Qt::BlockingQueuedConnection);
  return result;
}

std::expected<void, std::string> QtShell::restart_here() {
  auto exe = agent_app::current_executable();
  if (!exe) return std::unexpected(exe.error());
  agent_core::logger(agent_core::log_app)->info("restarting {}", exe->string());
  spdlog::default_logger()->flush();
  for (const char* target :
       {"crateblossom_print_agent_lib", "crateblossom_print_agent_lib::updater", "agent_core::jobs"}) {
    // spdlog::get gives null for a name that was never registered.
    if (auto l = spdlog::get(target)) l->flush();
  }
  return agent_app::exec_again(m_argv);
}

}  // namespace cb_shell
