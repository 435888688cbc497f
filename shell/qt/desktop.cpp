#include "shell/qt/desktop.hpp"

#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/dispatch.hpp"
#include "app/control/client.hpp"
#include "app/control/instance.hpp"
#include "app/control/protocol.hpp"
#include "app/control/server.hpp"
#include "app/lifecycle.hpp"
#include "app/stores/supervisor.hpp"
#include "app/updater/updater.hpp"
#include "build_info.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "shell/qt/activation_policy.hpp"
#include "shell/qt/app_icon.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/qt_log.hpp"
#include "shell/qt/qt_shell.hpp"
#include "shell/qt/tray.hpp"

namespace cb_shell {

namespace {

[[noreturn]] void end_process(int status) {
  // Called once the agent's own work has ended (or could not end in time):
  // only the log records written so far are pushed out.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  (void)std::fflush(stderr);
  std::_Exit(status);
}

// SIGTERM (a session ending, systemd stopping the unit) and SIGINT end the
// event loop like Quit does: the handler only writes a byte to a pipe, and
// the event loop reads it.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

void quit_on_stop_signals(QObject& parent) {
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_stop_pipe[0], QSocketNotifier::Read, &parent);
  QObject::connect(notifier, &QSocketNotifier::activated, &parent, [] {
    char byte = 0;
    while (::read(g_stop_pipe[0], &byte, 1) > 0) {
    }
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

[[noreturn]] void fail_start(const std::string& error) {
  (void)std::fprintf(stderr, "error while running Crateblossom Print: %s\n", error.c_str());
  end_process(1);
}

// Runs one command for the page. Every answer, also of synchronous commands
// and of bad calls, reaches the page through a queued call onto the main
// thread, so the page always gets it after invoke() has returned.
void invoke_command(agent_app::App& app, QObject& main_context, const QString& name, const QString& args_json,
                    CommandReply reply) {
  auto answer = [context = &main_context, reply = std::move(reply)](agent_app::CommandAnswer result) {
    const bool ok = result.has_value();
    QString text = QString::fromStdString(ok ? result->text : result.error());
    QMetaObject::invokeMethod(
        context, [reply, ok, text = std::move(text)] { reply(ok, text); }, Qt::QueuedConnection);
  };
  const std::string command = name.toStdString();
  auto args = agent_core::json::parse_strict(args_json.toStdString());
  if (!args) {
    answer(std::unexpected("invalid args for command " + command + ": " + args.error()));
    return;
  }
  agent_app::dispatch(app, command, *args, std::move(answer));
}

// Another agent of this user runs: ask it to show its window and end. Runs
// before Qt starts, so a second launch costs next to nothing.
[[noreturn]] void hand_over() {
  auto running = agent_app::ControlClient::connect();
  if (!running) fail_start(running.error().text);
  if (running->send_line(agent_app::control::request_line(1, "show", nlohmann::json::object()))) {
    auto line = running->read_line(std::chrono::seconds(5));
    std::expected<agent_app::control::Incoming, std::string> incoming = std::unexpected(std::string());
    if (line) incoming = agent_app::control::read_incoming(*line);
    if (const auto* answer = incoming ? std::get_if<agent_app::control::Answer>(&*incoming) : nullptr) {
      if (answer->answer) end_process(0);
      std::fprintf(stderr,  // NOLINT(cert-err33-c): nothing to do when standard error fails
                   "Crateblossom Print is already running for this user, but %s. See it with "
                   "\"crateblossom-print status\".\n",
                   answer->answer.error().c_str());
      end_process(1);
    }
  }
  // The agent has the request; whether it answers in time or not, this launch
  // ends: there must never be two agents.
  agent_core::logger(agent_core::log_app)->warn("the running agent took the launch but did not answer");
  end_process(0);
}

// Tests and benchmarks shorten how long a closed window keeps its page
// (CRATEBLOSSOM_WINDOW_DISCARD_MS, in milliseconds).
WindowTiming window_timing() {
  WindowTiming timing;
  if (const char* ms = std::getenv("CRATEBLOSSOM_WINDOW_DISCARD_MS"); ms != nullptr && ms[0] != '\0') {
    char* end = nullptr;
    const long value = std::strtol(ms, &end, 10);
    if (*end == '\0' && value >= 0) timing.discard_after = std::chrono::milliseconds(value);
  }
  return timing;
}

}  // namespace

bool hidden_start(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hidden") == 0) return true;
  }
  return false;
}

void run_desktop(int argc, char** argv) {
  const bool hidden = hidden_start(argc, argv);
  std::vector<std::string> args(argv, argv + argc);

  route_qt_messages();
  // One agent per user, whether it has a window or not.
  auto instance = agent_app::SingleInstance::take();
  if (!instance) {
    if (instance.error().kind == agent_app::InstanceError::Kind::Running) hand_over();
    fail_start(instance.error().text);
  }

  // Qt WebEngine, loaded later with the window module, shares OpenGL
  // contexts; the attribute must be set before the application object exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qt_app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("crateblossom-print"));
  QApplication::setApplicationVersion(QString::fromLatin1(agent_core::build::version.data(),
                                                          static_cast<qsizetype>(agent_core::build::version.size())));
  QGuiApplication::setDesktopFileName(
      QString::fromLatin1(agent_core::build::app_id.data(), static_cast<qsizetype>(agent_core::build::app_id.size())));
  QApplication::setWindowIcon(app_icon());

  auto runtime = std::make_unique<agent_core::Runtime>();
  QtShell shell(args, runtime->executor());

  // Setup, in order: configuration and state, the store workers, activation
  // policy, tray, the window unless hidden, the update loop. The workers
  // start first so that printing does not wait for the tray and the window
  // to be built: what they report reaches the shell through the main
  // thread's queue, which runs once both exist.
  auto agent = agent_app::build_agent(std::move(runtime), shell);
  if (!agent) fail_start(agent.error());
  agent_app::App& app = *agent->app;
  agent_core::logger(agent_core::log_app)
      ->info("Crateblossom Print {} starting{}; configuration {}", agent_core::build::version, hidden ? " hidden" : "",
             app.state.config_path.string());
  agent_app::start_all_workers(app);

  if (web_engine_refuses_root()) agent_core::logger(agent_core::log_app)->warn("{}", root_window_message);

  set_activation_policy(ActivationPolicy::Accessory);

  MainWindow window(
      [&app, &shell](const QString& name, const QString& args_json, CommandReply reply) {
        invoke_command(app, shell, name, args_json, std::move(reply));
      },
      [&shell](const QString& url) {
        if (auto opened = shell.open_url(url.toStdString()); !opened) {
          agent_core::logger(agent_core::log_app)->warn("could not open a link ({})", opened.error());
        }
      },
      window_timing());
  shell.set_window(&window);

  auto tray = create_tray(shell);

  if (!hidden) shell.show_main_window();
  // Measuring only: create the web content at start even when hidden, to
  // compare a hidden start with and without the web engine.
  if (const char* eager = std::getenv("CRATEBLOSSOM_EAGER_WEB_CONTENT"); eager != nullptr && eager[0] == '1') {
    window.ensure_content();
  }

  // Requests from the command line and later launches; "show" is safe from
  // the io threads (the window work is queued onto the main thread).
  agent_app::ControlServer control(app, *instance, [&shell]() -> std::expected<void, std::string> {
    shell.show_main_window();
    return {};
  });
  control.start();

  agent_app::updater::start_update_loop(app);
  quit_on_stop_signals(shell);

  const int status = QApplication::exec();
  // Quit, SIGTERM or SIGINT: no new job starts, a job whose lp already ran
  // is recorded and acknowledged, then the runtime stops. With no job in
  // hand this takes no time. Past the deadline the process ends regardless
  // (the journal acknowledges that job at the next start).
  agent_core::logger(agent_core::log_app)->info("quitting");
  if (!agent_app::shutdown_agent(*agent)) {
    agent_core::logger(agent_core::log_app)
        ->warn("workers did not finish within {}s; exiting", agent_app::shutdown_deadline.count() / 1000);
  }
  instance->release();
  // The window, the web engine and the tray are not torn down one by one:
  // only the log is flushed.
  end_process(status);
}

}  // namespace cb_shell
