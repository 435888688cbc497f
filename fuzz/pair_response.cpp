// The answer to pairing by code: the device token and the store's records.

#include <cstddef>
#include <cstdint>

#include "core/api.hpp"
#include "fuzz/store_record.hpp"

// Reads the input as a pairing answer, rebuilds JSON from the accepted fields and requires a
// second read to give an equal value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto pair = agent_core::read_pair_response(text);
  fuzz::check_strict_first(text, pair.has_value());
  if (!pair) {
    FUZZ_CHECK(!pair.error().empty());
    return 0;
  }
  fuzz::Json j = fuzz::Json::object();
  j["token"] = pair->token;
  j["device_id"] = pair->device_id;
  j["shop"] = pair->shop;
  // An absent name goes out as null and must read back as absent for the values to match.
  j["name"] = fuzz::opt(pair->name);
  j["kind"] = fuzz::opt(pair->kind);
  auto again = agent_core::read_pair_response(j.dump());
  FUZZ_CHECK(again.has_value() && *again == *pair);
  return 0;
}
