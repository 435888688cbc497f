// The answer to a browser-pairing status poll: pending, failed or approved.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "core/api.hpp"
#include "core/text.hpp"
#include "fuzz/store_record.hpp"

namespace {

// Parses a poll answer, turns the resulting variant back into JSON with written() and requires a
// second parse to compare equal. Each state gets its own status word and just the fields it
// carries, so written() has to follow the keys the reader expects.
fuzz::Json written(const agent_core::AgentPairingStatus& status) {
  using agent_core::AgentPairingStatus;
  fuzz::Json j = fuzz::Json::object();
  if (const auto* p = std::get_if<AgentPairingStatus::Pending>(&status.state)) {
    j["status"] = "pending";
    j["seen"] = p->seen;
    // An unset retry_in goes out as null and must come back unset.
    j["retry_in"] = p->retry_in ? fuzz::Json(*p->retry_in) : fuzz::Json(nullptr);
  } else if (const auto* f = std::get_if<AgentPairingStatus::Failed>(&status.state)) {
    j["status"] = "failed";
    j["code"] = f->code;
  } else {
    // Reached for whatever is neither Pending nor Failed; std::get throws on any alternative but
    // Approved, so a new state needs its own branch above.
    const auto& pair = std::get<AgentPairingStatus::Approved>(status.state).pair;
    j["status"] = "approved";
    j["token"] = pair.token;
    j["device_id"] = pair.device_id;
    j["shop"] = pair.shop;
    j["name"] = fuzz::opt(pair.name);
    j["kind"] = fuzz::opt(pair.kind);
  }
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto status = agent_core::read_agent_pairing_status(text);
  fuzz::check_strict_first(text, status.has_value());
  if (!status) {
    // An unknown status is quoted back in the error, which is logged.
    FUZZ_CHECK(agent_core::is_valid_utf8(status.error()));
    return 0;
  }
  auto again = agent_core::read_agent_pairing_status(written(*status).dump());
  FUZZ_CHECK(again.has_value() && *again == *status);
  return 0;
}
