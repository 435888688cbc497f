#include "shell/qt/faces.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/control/protocol.hpp"
#include "app/state/snapshot_json.hpp"
#include "build_info.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "shell/qt/activation_policy.hpp"
#include "shell/qt/agent_link.hpp"
#include "shell/qt/app_icon.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/tray.hpp"

namespace cb_shell {

namespace {

[[noreturn]] void end_process(int status) {
  // The web engine and the tray are not torn down one by one: only the log
  // is flushed. The engine's helper processes end with their connection to
  // this one.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  (void)std::fflush(stderr);
  std::_Exit(status);
}

// SIGTERM (a session ending) and SIGINT end the event loop with status 0,
// so that the agent does not take the face for one that crashed: the
// handler only writes a byte to a pipe, and the event loop reads it.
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

void name_application() {
  QApplication::setQuitOnLastWindowClosed(false);
  // Named like the agent, so the desktop groups the window and the tray icon
  // with its launcher.
  QApplication::setApplicationName(QStringLiteral("crateblossom-print"));
  QApplication::setApplicationVersion(QString::fromLatin1(agent_core::build::version.data(),
                                                          static_cast<qsizetype>(agent_core::build::version.size())));
  QGuiApplication::setDesktopFileName(
      QString::fromLatin1(agent_core::build::app_id.data(), static_cast<qsizetype>(agent_core::build::app_id.size())));
  QApplication::setWindowIcon(app_icon());
}

int no_agent(const std::string& why) {
  (void)std::fprintf(stderr, "error while running Crateblossom Print: %s\n", why.c_str());
  return 1;
}

// The window's process, as the tray sees it: started when the window is
// asked for and none runs, told "show" on its standard input while it runs.
// A "show" it had not answered when it ended (it was ending after the
// discard time at that very moment) starts it again.
class WindowProcess : public QObject {
 public:
  void show() {
    if (m_process != nullptr && m_process->state() != QProcess::NotRunning) {
      m_process->write("show\n");
      ++m_unanswered;
      return;
    }
    if (m_process == nullptr) start();
  }

 private:
  void start() {
    m_process = new QProcess(this);
    m_process->setProgram(QCoreApplication::applicationFilePath());
    m_process->setArguments({QStringLiteral("--window")});
    // Its standard output answers the shows; its log goes where ours goes.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The window never outlives its tray: a tray started again after a crash
    // would otherwise start a second window beside it.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    QObject::connect(m_process, &QProcess::readyReadStandardOutput, this, [this] {
      while (m_process->canReadLine()) {
        if (m_process->readLine().trimmed() == "shown" && m_unanswered > 0) --m_unanswered;
      }
    });
    QObject::connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
      const bool ended_itself = status == QProcess::NormalExit && code == 0;
      // The page's renderer went while the window was in use: it comes back
      // at once, unless that already happened a moment ago (then a click
      // brings it back), so that a page that crashes its renderer never loops.
      if (status == QProcess::NormalExit && code == renderer_lost_status &&
          (!m_renderer_restart.isValid() || m_renderer_restart.elapsed() >= renderer_restart_pause_ms)) {
        m_renderer_restart.start();
        m_process->deleteLater();
        m_process = nullptr;
        m_unanswered = 0;
        start();
        return;
      }
      if (!ended_itself) {
        agent_core::logger(agent_core::log_app)
            ->warn(
                "the window's process {}; the tray opens it again when asked",
                status == QProcess::CrashExit ? std::string("crashed") : "ended with status " + std::to_string(code));
      }
      m_process->deleteLater();
      m_process = nullptr;
      const bool lost_show = m_unanswered > 0;
      m_unanswered = 0;
      if (ended_itself && lost_show) show();
    });
    QObject::connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      if (error != QProcess::FailedToStart) return;
      agent_core::logger(agent_core::log_app)
          ->error("the window could not be started ({})", m_process->errorString().toStdString());
      m_process->deleteLater();
      m_process = nullptr;
      m_unanswered = 0;
    });
    m_unanswered = 1;  // a new window process shows itself at once
    m_process->start();
  }

  static constexpr qint64 renderer_restart_pause_ms = 10000;
  QProcess* m_process = nullptr;
  int m_unanswered = 0;
  // When the window was last started again after its renderer went.
  QElapsedTimer m_renderer_restart;
};

// Whether a line waits on standard input right now.
bool input_waiting() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

WindowTiming window_timing() {
  WindowTiming timing;
  if (const char* ms = std::getenv("CRATEBLOSSOM_WINDOW_DISCARD_MS"); ms != nullptr && ms[0] != '\0') {
    char* end = nullptr;
    const long value = std::strtol(ms, &end, 10);
    if (*end == '\0' && value >= 0) timing.discard_after = std::chrono::milliseconds(value);
  }
  return timing;
}

int run_tray(int argc, char** argv, bool show) {
  QApplication qt_app(argc, argv);
  name_application();
  set_activation_policy(ActivationPolicy::Accessory);
  auto link = AgentLink::connect();
  if (!link) return no_agent(link.error());
  AgentLink& agent = **link;

  WindowProcess window;
  std::unique_ptr<QSystemTrayIcon> tray;
  QObject::connect(&agent, &AgentLink::event, &agent, [&window, &tray](const QString& name, const QString& state) {
    if (name == QLatin1String("show-window")) window.show();
    if (name != QLatin1String("agent-state") || !tray) return;
    // The printers' state in the tooltip and the icon, from every snapshot.
    if (auto ui = agent_app::ui_state_from_json(state.toStdString())) {
      show_summary(*tray, agent_app::tray_summary(*ui));
    } else {
      agent_core::logger(agent_core::log_app)->warn("the tray could not read the agent's state: {}", ui.error());
    }
  });
  QObject::connect(&agent, &AgentLink::closed, &agent, [] { QCoreApplication::exit(0); });
  agent.request("attach", {{"face", "tray"}}, [&](agent_app::CommandAnswer attached) {
    if (!attached) {
      // Another tray was quicker (two launches at once): it shows the window.
      agent_core::logger(agent_core::log_app)->info("not attaching a tray: {}", attached.error());
      if (!show) return QCoreApplication::exit(0);
      agent.request("show", nlohmann::json::object(), [](agent_app::CommandAnswer) { QCoreApplication::exit(0); });
      return;
    }
    tray = create_tray([&window] { window.show(); },
                       [&agent, &tray] {
                         // The icon goes at once; the agent ends after the job in
                         // hand and then closes the connection, which ends this.
                         if (tray) tray->hide();
                         agent.request("quit", nlohmann::json::object(), [](agent_app::CommandAnswer quit) {
                           if (!quit) {
                             agent_core::logger(agent_core::log_app)->error("quit refused: {}", quit.error());
                             QCoreApplication::exit(0);
                           }
                         });
                       });
    if (show) window.show();
    agent.request("watch", nlohmann::json::object(), [](agent_app::CommandAnswer watching) {
      if (!watching) agent_core::logger(agent_core::log_app)->warn("the tray gets no state: {}", watching.error());
    });
  });
  quit_on_stop_signals(agent);
  end_process(QApplication::exec());
}

int run_window(int argc, char** argv) {
  // Qt WebEngine, loaded with the window module, shares OpenGL contexts; the
  // attribute must be set before the application object exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qt_app(argc, argv);
  name_application();
  auto link = AgentLink::connect();
  if (!link) return no_agent(link.error());
  AgentLink& agent = **link;
  if (web_engine_refuses_root()) agent_core::logger(agent_core::log_app)->warn("{}", root_window_message);

  // The page's calls become requests on the socket, answered as the agent
  // answers them to every face.
  MainWindow window(
      [&agent](const QString& name, const QString& args_json, CommandReply reply) {
        const std::string command = name.toStdString();
        auto args = agent_core::json::parse_strict(args_json.toStdString());
        if (!args) {
          const QString error = QString::fromStdString("invalid args for command " + command + ": " + args.error());
          QTimer::singleShot(0, [reply = std::move(reply), error] { reply(false, error); });
          return;
        }
        agent.request(command, *args, [reply = std::move(reply)](agent_app::CommandAnswer answer) {
          const bool ok = answer.has_value();
          reply(ok, QString::fromStdString(ok ? answer->text : answer.error()));
        });
      },
      [](const QString& url) {
        if (!QDesktopServices::openUrl(QUrl(url))) {
          agent_core::logger(agent_core::log_app)->warn("could not open a link in the browser");
        }
      },
      window_timing());
  QObject::connect(&agent, &AgentLink::event, &window, [&window](const QString& name, const QString& state) {
    if (name == QLatin1String("agent-state")) window.deliver_event(name, state);
  });
  QObject::connect(&agent, &AgentLink::closed, &window, [] { end_process(0); });
  agent.request("watch", nlohmann::json::object(), [](agent_app::CommandAnswer watching) {
    if (!watching) agent_core::logger(agent_core::log_app)->warn("the window gets no state: {}", watching.error());
  });

  // The tray's "show" lines. When it goes (its input closes), so does this.
  struct stat input {};
  const bool from_tray = ::fstat(STDIN_FILENO, &input) == 0 && S_ISFIFO(input.st_mode);
  const auto show = [&window, from_tray] {
    set_activation_policy(ActivationPolicy::Regular);
    window.bring_to_front();
    if (from_tray) (void)!::write(STDOUT_FILENO, "shown\n", 6);
  };
  if (from_tray) {
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    auto* lines = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &window);
    auto pending = std::make_shared<std::string>();
    QObject::connect(lines, &QSocketNotifier::activated, &window, [show, pending] {
      char buffer[256];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0) end_process(0);
      if (n < 0) return;
      pending->append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending->find('\n'); end != std::string::npos; end = pending->find('\n')) {
        if (pending->substr(0, end) == "show") show();
        pending->erase(0, end + 1);
      }
    });
  }
  // Closed for the discard time: this process ends and the machine is back
  // to the agent and its tray. A "show" that came at that very moment is
  // served first.
  window.when_closed_long([from_tray] {
    if (from_tray && input_waiting()) return;
    agent_core::logger(agent_core::log_app)->info("the window stayed closed; its process ends");
    end_process(0);
  });
  show();
  quit_on_stop_signals(window);
  end_process(QApplication::exec());
}

}  // namespace cb_shell
