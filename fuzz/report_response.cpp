// The answer to the printer report: the store's default printer for this device.

#include <cstddef>
#include <cstdint>

#include "core/api_jobs.hpp"
#include "fuzz/store_record.hpp"

// Parses the input as a report answer, writes the printer name back as JSON and requires a second
// parse to agree.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto printer = agent_core::parse_report_response(text);
  fuzz::check_strict_first(text, printer.has_value());
  if (!printer) {
    FUZZ_CHECK(!printer.error().empty());
    return 0;
  }
  // The outer value says the answer was read, the inner one whether it names a printer; the limit
  // applies to a name.
  FUZZ_CHECK(!*printer || (*printer)->size() <= agent_core::store_text::max_field);
  fuzz::Json j = fuzz::Json::object();
  j["default_printer"] = fuzz::opt(*printer);
  auto again = agent_core::parse_report_response(j.dump());
  FUZZ_CHECK(again.has_value() && *again == *printer);
  return 0;
}
