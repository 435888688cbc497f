#pragma once

#include <QIcon>

namespace cb_shell {

// The application's icon (window and tray): a white "C" on a rounded square
// in the accent colour, drawn at the usual sizes.
QIcon app_icon();

}  // namespace cb_shell
