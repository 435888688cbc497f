// The configuration file reader and writer.
//
// Properties: a file that reads also saves; the saved text reads back to the
// same configuration and saves to the same text again; a file that reads was
// valid UTF-8 without NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent_core::Config;
  using agent_core::RawConfig;
  const std::string_view text = fuzz::as_text(data, size);

  auto raw = RawConfig::parse(text);
  if (!raw) {
    FUZZ_CHECK(!raw.error().empty());
    return 0;
  }
  FUZZ_CHECK(agent_core::is_valid_utf8(text));
  FUZZ_CHECK(text.find('\0') == std::string_view::npos);

  const Config config = Config::from_raw(std::move(*raw));
  auto saved = config.to_json();
  FUZZ_CHECK(saved.has_value());
  FUZZ_CHECK(agent_core::is_valid_utf8(*saved));
  FUZZ_CHECK(!saved->ends_with('\n'));

  auto reread = RawConfig::parse(*saved);
  FUZZ_CHECK(reread.has_value());
  const Config again = Config::from_raw(std::move(*reread));
  FUZZ_CHECK(again == config);
  auto resaved = again.to_json();
  FUZZ_CHECK(resaved.has_value());
  FUZZ_CHECK(*resaved == *saved);

  // The saved file is plain JSON with the pairings in order.
  auto doc = agent_core::json::parse_strict(*saved);
  FUZZ_CHECK(doc.has_value());
  FUZZ_CHECK((*doc)["pairings"].size() == config.pairings.size());
  return 0;
}
