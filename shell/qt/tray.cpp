#include "shell/qt/tray.hpp"

#include <QAction>
#include <QMenu>

#include "core/log.hpp"
#include "shell/qt/app_icon.hpp"

namespace cb_shell {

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

}  // namespace cb_shell
