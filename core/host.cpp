/*
 * Reads the computer's name through uname().
 */
#include "core/host.hpp"

#include <sys/utsname.h>

#include "core/text.hpp"

namespace agent_core {

std::string device_name() {
  struct utsname u {};
  // Failure yields an empty string.
  if (uname(&u) != 0) return {};
  return utf8_lossy(u.nodename);
}

}  // namespace agent_core
