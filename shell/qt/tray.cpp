#include "shell/qt/tray.hpp"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "core/log.hpp"
#include "shell/qt/app_icon.hpp"

namespace cb_shell {

namespace {

// The application icon with an amber warning triangle in its lower right
// corner, drawn at each of the icon's sizes.
QIcon warning_icon() {
  const QIcon base = app_icon();
  QIcon icon;
  for (const QSize& size : base.availableSizes()) {
    QPixmap pixmap = base.pixmap(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = size.width() * 0.55;
    const QRectF badge(size.width() - side, size.height() - side, side, side);
    QPainterPath triangle;
    triangle.moveTo(badge.center().x(), badge.top());
    triangle.lineTo(badge.right(), badge.bottom());
    triangle.lineTo(badge.left(), badge.bottom());
    triangle.closeSubpath();
    painter.setPen(QPen(QColor(0x1f, 0x1f, 0x1f), std::max(1.0, side / 12)));
    painter.setBrush(QColor(0xf5, 0x9e, 0x0b));
    painter.drawPath(triangle);
    painter.setPen(QPen(QColor(0x1f, 0x1f, 0x1f), std::max(1.0, side / 9), Qt::SolidLine, Qt::RoundCap));
    const qreal x = badge.center().x();
    painter.drawLine(QPointF(x, badge.top() + side * 0.38), QPointF(x, badge.top() + side * 0.68));
    painter.drawPoint(QPointF(x, badge.top() + side * 0.83));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

std::unique_ptr<QSystemTrayIcon> create_tray(std::function<void()> show_window, std::function<void()> quit) {
  auto tray = std::make_unique<QSystemTrayIcon>(app_icon());
  tray->setObjectName(QStringLiteral("main"));
  tray->setToolTip(QStringLiteral("Crateblossom Print"));

  // The menu has no parent widget; it lives as long as the tray (the process).
  auto* menu = new QMenu();
  QAction* open = menu->addAction(QStringLiteral("Open Crateblossom Print"));
  open->setObjectName(QStringLiteral("open"));
  QObject::connect(open, &QAction::triggered, tray.get(), [show_window] { show_window(); });
  QAction* quit_action = menu->addAction(QStringLiteral("Quit"));
  quit_action->setObjectName(QStringLiteral("quit"));
  QObject::connect(quit_action, &QAction::triggered, tray.get(), [quit = std::move(quit)] { quit(); });
  tray->setContextMenu(menu);

  QObject::connect(tray.get(), &QSystemTrayIcon::activated, tray.get(),
                   [show_window = std::move(show_window)](QSystemTrayIcon::ActivationReason why) {
                     // Only a plain left click; the context click, double click and middle
                     // click do nothing here.
                     if (why == QSystemTrayIcon::Trigger) show_window();
                   });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // The icon appears by itself once a tray shows up; until then a second
    // launch is the way to reach the window.
    agent_core::logger(agent_core::log_app)->warn("no system tray is available yet; the tray icon waits for one");
  }
  tray->show();
  return tray;
}

void show_summary(QSystemTrayIcon& tray, const agent_app::TraySummary& summary) {
  // The summary always starts with the plain line "Crateblossom Print", so
  // Qt takes the whole tooltip for plain text: a printer named like a tag is
  // shown as its name.
  const QString tip = QString::fromStdString(summary.tooltip);
  if (tray.toolTip() != tip) tray.setToolTip(tip);
  const bool warned = tray.property("warning").toBool();
  if (warned == summary.warning) return;
  tray.setIcon(summary.warning ? warning_icon() : app_icon());
  tray.setProperty("warning", summary.warning);
}

}  // namespace cb_shell
