// The jobs long-poll answer: the jobs waiting, in order.

#include <cstddef>
#include <cstdint>

#include "core/api_jobs.hpp"
#include "fuzz/store_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto jobs = agent_core::parse_jobs_response(text);
  fuzz::check_strict_first(text, jobs.has_value());
  if (!jobs) {
    FUZZ_CHECK(!jobs.error().empty());
    return 0;
  }
  fuzz::Json list = fuzz::Json::array();
  for (const auto& job : *jobs) {
    fuzz::Json j = fuzz::Json::object();
    j["id"] = job.id;
    j["type"] = job.type;
    j["format"] = job.format;
    j["url"] = job.url;
    j["order_id"] = fuzz::opt(job.order_id);
    j["order_name"] = fuzz::opt(job.order_name);
    j["printer"] = fuzz::opt(job.printer);
    j["copies"] = job.copies ? fuzz::Json(*job.copies) : fuzz::Json(nullptr);
    list.push_back(std::move(j));
  }
  fuzz::Json doc = fuzz::Json::object();
  doc["jobs"] = std::move(list);
  auto again = agent_core::parse_jobs_response(doc.dump());
  FUZZ_CHECK(again.has_value() && *again == *jobs);
  return 0;
}
