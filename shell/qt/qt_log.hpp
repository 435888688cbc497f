#pragma once

namespace cb_shell {

// Sends Qt's own messages (and those of the web engine) through the agent's
// log instead of Qt's handler: warnings and errors as such, Qt's debug and
// info chatter (the engine's start-up report among it) only at debug level.
void route_qt_messages();

}  // namespace cb_shell
