// The body a store sends with a failure status. Its "error" text is shown to
// the merchant as it stands, up to the length every store text is cut to.

#include <cstddef>
#include <cstdint>

#include "core/api.hpp"
#include "core/text.hpp"
#include "fuzz/store_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto body = agent_core::read_error_body(text);
  fuzz::check_strict_first(text, body.has_value());
  if (!body) return 0;
  if (body->error) FUZZ_CHECK(agent_core::is_valid_utf8(*body->error));

  fuzz::Json j = fuzz::Json::object();
  j["error"] = fuzz::opt(body->error);
  auto again = agent_core::read_error_body(j.dump());
  FUZZ_CHECK(again.has_value() && again->error == body->error);

  // What a failure status with this body turns into for the merchant.
  agent_core::HttpResponse response;
  response.status = 500;
  response.body = std::string(text);
  const agent_core::ApiError error = agent_core::error_from_response(response);
  FUZZ_CHECK(error.kind == agent_core::ApiError::Kind::Server);
  FUZZ_CHECK(error.text == (body->error ? agent_core::cut_text(*body->error, agent_core::store_text::max_error)
                                        : std::string("HTTP 500")));
  FUZZ_CHECK(error.text.size() <= agent_core::store_text::max_error);
  return 0;
}
