#include "shell/qt/main_window.hpp"

#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "core/log.hpp"
#include "shell/qt/activation_policy.hpp"
#include "shell/qt/app_icon.hpp"

namespace cb_shell {

MainWindow::MainWindow(CommandInvoker invoke, LinkOpener open_link, WindowTiming timing)
    : m_invoke(std::move(invoke)), m_open_link(std::move(open_link)) {
  setObjectName(QStringLiteral("main"));
  setWindowTitle(QStringLiteral("Crateblossom Print"));
  setWindowIcon(app_icon());
  resize(WindowGeometry::width, WindowGeometry::height);
  setMinimumSize(WindowGeometry::min_width, WindowGeometry::min_height);
  m_layout = new QVBoxLayout(this);
  m_layout->setContentsMargins(0, 0, 0, 0);
  m_layout->setSpacing(0);
  m_discard_timer.setSingleShot(true);
  m_discard_timer.setInterval(timing.discard_after);
  connect(&m_discard_timer, &QTimer::timeout, this, [this] {
    if (m_content != nullptr && isHidden()) m_content->discard();
  });
}

bool web_engine_refuses_root() {
  if (::geteuid() != 0) return false;
  // The engine starts as root only with its sandbox switched off, which is the
  // person's own explicit choice.
  if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) return false;
  if (qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("--no-sandbox")) return false;
  return !QCoreApplication::arguments().contains(QStringLiteral("--no-sandbox"));
}

void MainWindow::bring_to_front() {
  m_discard_timer.stop();
  ensure_content();
  if (m_content != nullptr) m_content->restore();
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

void MainWindow::ensure_content() {
  if (m_content_tried) return;
  m_content_tried = true;
  // As root the web engine aborts the whole process at start, printing
  // included: the window says why instead of loading it.
  if (web_engine_refuses_root()) {
    show_message(QString::fromUtf8(root_window_message));
    return;
  }
  // The module sits next to the program; it is never looked up anywhere else.
  m_module.setFileName(QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(window_module_file));
  auto create = reinterpret_cast<CreateWebContent>(m_module.resolve(create_web_content_symbol));
  if (create == nullptr) {
    show_load_failure(m_module.errorString());
    return;
  }
  m_content = create(this, m_invoke, m_open_link);
  m_layout->addWidget(m_content->widget());
}

void MainWindow::deliver_event(const QString& name, const QString& payload_json) {
  if (m_content != nullptr) m_content->deliver_event(name, payload_json);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing only hides: the agent keeps running and printing. The page stays
  // as it is for a while, so a window opened again soon shows at once; after
  // that its renderer is let go.
  event->ignore();
  hide();
  set_activation_policy(ActivationPolicy::Accessory);
  if (m_content != nullptr) m_discard_timer.start();
}

void MainWindow::show_load_failure(const QString& why) {
  agent_core::logger(agent_core::log_app)->error("the window content could not be loaded ({})", why.toStdString());
  show_message(QStringLiteral("The window could not be loaded (%1).").arg(why));
}

void MainWindow::show_message(const QString& text) {
  auto* label = new QLabel(text, this);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setMargin(24);
  m_layout->addWidget(label);
}

}  // namespace cb_shell
