#pragma once

// The Shell of the desktop program: events reach in-process listeners at
// once and the page through a queued call onto the main thread; the window,
// the start-at-sign-in entry, the browser opener and restarting are the real
// ones.

#include <QObject>

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/shell.hpp"

namespace cb_shell {

class MainWindow;

class QtShell final : public QObject, public agent_app::Shell {
  Q_OBJECT
 public:
  // `argv` is kept to restart the program with the same arguments. The
  // single-instance lock and socket are close-on-exec, so the restarted
  // program takes them over. A browser that outlives the opener's grace is
  // reaped on `reaper`.
  QtShell(std::vector<std::string> argv, boost::asio::any_io_executor reaper);

  // Set once during setup, on the main thread.
  void set_window(MainWindow* window) { m_window = window; }

  std::expected<bool, std::string> autostart_enabled() override;
  std::expected<void, std::string> set_autostart(bool enabled) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> open_url_watched(const std::string& url, const LateOpenFailure& late) override;
  // Safe from any thread; the work runs on the main thread.
  void show_main_window() override;
  // Safe from any thread; the work runs on the main thread.
  std::expected<void, std::string> restart() override;

 protected:
  void deliver_to_window(std::string_view event, const std::string& payload) override;

 private:
  void show_here();
  std::expected<void, std::string> restart_here();

  std::vector<std::string> m_argv;
  boost::asio::any_io_executor m_reaper;
  // Read and written on the main thread only.
  MainWindow* m_window = nullptr;
};

}  // namespace cb_shell
