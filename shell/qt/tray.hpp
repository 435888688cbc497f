#pragma once

// The tray icon "main": the application icon, the tooltip "Crateblossom
// Print" and a menu with "Open Crateblossom Print" (id "open") and "Quit"
// (id "quit"), in that order, with no separator. A left click shows the
// window; Qt opens the menu on a right click. "Quit" ends the event loop with
// status 0.

#include <QSystemTrayIcon>

#include <memory>

#include "app/shell.hpp"

namespace cb_shell {

// Creates and shows the icon. When no tray is there yet the icon appears as
// soon as one is.
std::unique_ptr<QSystemTrayIcon> create_tray(agent_app::Shell& shell);

}  // namespace cb_shell
