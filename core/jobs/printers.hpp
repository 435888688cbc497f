#pragma once

// The computer's printers as the store and the window see them.

#include <optional>
#include <string>
#include <vector>

namespace agent_core {

// One local printer (CUPS destination: a queue or a class).
struct PrinterInfo {
  std::string name;                   // the destination name exactly as the scheduler gives it
  std::optional<std::string> driver;  // never filled by the CUPS backend
  bool is_default = false;

  bool operator==(const PrinterInfo&) const = default;
};

// The printers named, in the scheduler's order, the default marked: a
// default that is not among them marks none.
std::vector<PrinterInfo> printer_list(const std::vector<std::string>& names,
                                      const std::optional<std::string>& default_name);

}  // namespace agent_core
