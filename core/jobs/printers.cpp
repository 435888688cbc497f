#include "core/jobs/printers.hpp"

namespace agent_core {

std::vector<PrinterInfo> printer_list(const std::vector<std::string>& names,
                                      const std::optional<std::string>& default_name) {
  std::vector<PrinterInfo> printers;
  printers.reserve(names.size());
  for (const auto& name : names) {
    printers.push_back(PrinterInfo{name, std::nullopt, default_name.has_value() && *default_name == name});
  }
  return printers;
}

}  // namespace agent_core
