#include "shell/qt/main_window.hpp"

#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

#include "core/log.hpp"
#include "shell/qt/activation_policy.hpp"
#include "shell/qt/app_icon.hpp"

namespace cb_shell {

namespace {

// The page's own background (--bg in its stylesheet) for the desktop's light
// or dark theme, so the window shows it before the page has painted.
QColor page_background() {
  const QPalette palette = QGuiApplication::palette();
  const bool dark = palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
  return dark ? QColor(0x16, 0x17, 0x19) : QColor(0xf6, 0xf6, 0xf7);
}

// Should the window never get to paint (no compositor sends it an expose),
// the web content is created after this long all the same.
constexpr auto content_without_paint = std::chrono::milliseconds(150);

}  // namespace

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
  QPalette background = palette();
  background.setColor(QPalette::Window, page_background());
  setPalette(background);
  setAutoFillBackground(true);
  m_discard_timer.setSingleShot(true);
  m_discard_timer.setInterval(timing.discard_after);
  connect(&m_discard_timer, &QTimer::timeout, this, [this] {
    if (!isHidden()) return;
    if (m_closed_long) {
      m_closed_long();
    } else if (m_content != nullptr) {
      m_content->discard();
    }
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
  if (m_content != nullptr) m_content->restore();
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
  if (!m_content_tried && !m_content_after_paint) {
    // Starting the web engine holds the event loop for a good while: the
    // window paints first, so the click shows something at once.
    m_content_after_paint = true;
    QTimer::singleShot(content_without_paint, this, [this] {
      m_content_after_paint = false;
      content_after_show();
    });
  }
}

void MainWindow::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (!m_content_after_paint) return;
  m_content_after_paint = false;
  // A moment later, so that the event loop has sent this paint to the screen.
  QTimer::singleShot(std::chrono::milliseconds(10), this, [this] { content_after_show(); });
}

void MainWindow::content_after_show() {
  ensure_content();
  // Closed again before the content was there: it goes the way of a page
  // that was closed.
  if ((m_content != nullptr || m_closed_long) && isHidden() && !m_discard_timer.isActive()) m_discard_timer.start();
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
  // Created after the window was shown: the keyboard goes to the page.
  if (isVisible()) m_content->widget()->setFocus();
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
  if (m_content != nullptr || m_closed_long) m_discard_timer.start();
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
