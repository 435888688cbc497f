// The answer to starting a browser pairing: request id, poll token, user
// code, approval URL, expiry and poll interval.

#include <cstddef>
#include <cstdint>

#include "core/api.hpp"
#include "fuzz/store_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto start = agent_core::read_agent_pairing_start(text);
  fuzz::check_strict_first(text, start.has_value());
  if (!start) {
    FUZZ_CHECK(!start.error().empty());
    return 0;
  }
  fuzz::Json j = fuzz::Json::object();
  j["request_id"] = start->request_id;
  j["poll_token"] = start->poll_token;
  j["user_code"] = start->user_code;
  j["browser_url"] = start->browser_url;
  j["expires_in"] = start->expires_in;
  j["interval"] = start->interval;
  auto again = agent_core::read_agent_pairing_start(j.dump());
  FUZZ_CHECK(again.has_value() && *again == *start);
  return 0;
}
