#pragma once

// The tray icon "main": the application icon, the tooltip "Crateblossom
// Print" and a menu with "Open Crateblossom Print" (id "open") and "Quit"
// (id "quit"), in that order, with no separator. A left click and "Open"
// call `show_window`; Qt opens the menu on a right click; "Quit" calls `quit`.

#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "app/state/printer_health.hpp"

namespace cb_shell {

// Creates and shows the icon. When no tray is there yet the icon appears as
// soon as one is.
std::unique_ptr<QSystemTrayIcon> create_tray(std::function<void()> show_window, std::function<void()> quit);

// Shows the printers' summary: its tooltip, and the icon with a warning
// badge while a printer with labels of ours waiting is stopped.
void show_summary(QSystemTrayIcon& tray, const agent_app::TraySummary& summary);

}  // namespace cb_shell
