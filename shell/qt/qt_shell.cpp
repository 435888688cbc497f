#include "shell/qt/qt_shell.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include <cerrno>
#include <cstring>

#include "app/platform.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "shell/qt/activation_policy.hpp"
#include "shell/qt/main_window.hpp"

namespace cb_shell {

namespace {

bool on_main_thread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

}  // namespace

QtShell::QtShell(std::vector<std::string> argv) : m_argv(std::move(argv)) {}

std::expected<bool, std::string> QtShell::autostart_enabled() { return agent_app::autostart_entry_enabled(); }

std::expected<void, std::string> QtShell::set_autostart(bool enabled) {
  return agent_app::set_autostart_entry(enabled);
}

std::expected<void, std::string> QtShell::open_url(const std::string& url) { return agent_app::open_in_browser(url); }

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
  if (m_window == nullptr) return;
  m_window->bring_to_front();
}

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
  QMetaObject::invokeMethod(
      this, [this, &result] { result = restart_here(); }, Qt::BlockingQueuedConnection);
  return result;
}

std::expected<void, std::string> QtShell::restart_here() {
  auto exe = agent_app::current_executable();
  if (!exe) return std::unexpected(exe.error());
  std::vector<char*> args;
  args.reserve(m_argv.size() + 1);
  for (auto& a : m_argv) args.push_back(a.data());
  args.push_back(nullptr);
  agent_core::logger(agent_core::log_app)->info("restarting {}", exe->string());
  spdlog::default_logger()->flush();
  for (const char* target :
       {"crateblossom_print_agent_lib", "crateblossom_print_agent_lib::updater", "agent_core::jobs"}) {
    if (auto l = spdlog::get(target)) l->flush();
  }
  // The new image starts with only stdin, stdout and stderr; should exec
  // fail, everything stays open for the program that keeps running.
  agent_core::mark_descriptors_close_on_exec();
  ::execv(exe->c_str(), args.data());
  const std::string why = agent_core::system_error_text(errno);
  return std::unexpected(why);
}

}  // namespace cb_shell
