#pragma once

#include <string>

namespace agent_core {

// The device name: the computer's network node name as the system reports it,
// decoded as UTF-8 with invalid sequences replaced by U+FFFD. Read afresh on
// every call, since the node name can change while the agent runs.
std::string device_name();

}  // namespace agent_core
