// The readers of lpstat output: `lpstat -d` (the default destination) and
// `lpstat -p` (the printers).
//
// Input: the `-d` text, a newline, the `-p` text. Properties: names are
// non-empty valid UTF-8 without white space; a default name has no colon and
// no white space at its ends; exactly the printers carrying the default name
// are marked; there are never more printers than lines.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/jobs/printers.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent_core;
  const auto [d_output, p_output] = fuzz::split_two(fuzz::as_text(data, size));

  const auto default_name = default_destination(d_output);
  if (default_name) {
    FUZZ_CHECK(!default_name->empty());
    FUZZ_CHECK(is_valid_utf8(*default_name));
    FUZZ_CHECK(default_name->find(':') == std::string::npos);
    FUZZ_CHECK(trim(*default_name) == *default_name);
  }

  const auto printers = parse_printer_list(p_output, default_name);
  std::size_t lines = 1;
  for (const char c : p_output) lines += c == '\n';
  FUZZ_CHECK(printers.size() <= lines);
  for (const auto& p : printers) {
    FUZZ_CHECK(!p.name.empty());
    FUZZ_CHECK(is_valid_utf8(p.name));
    FUZZ_CHECK(split_whitespace(p.name).size() == 1);
    FUZZ_CHECK(!p.driver.has_value());
    FUZZ_CHECK(p.is_default == (default_name && *default_name == p.name));
  }
  return 0;
}
