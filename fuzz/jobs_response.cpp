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
    // What a store chose is kept within its caps whatever it sent.
    FUZZ_CHECK(job.id.size() <= agent_core::store_text::max_job_id);
    for (const auto* field : {&job.order_id, &job.order_name, &job.printer}) {
      FUZZ_CHECK(!*field || (*field)->size() <= agent_core::store_text::max_field);
    }
    FUZZ_CHECK(job.format.size() <= agent_core::store_text::max_field);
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
  // The jobs that were kept read back the same (cut fields are within their
  // caps, so they are not cut again), and none of them is skipped.
  auto again = agent_core::parse_jobs_response(doc.dump());
  FUZZ_CHECK(again.has_value() && again->jobs == jobs->jobs && again->skipped == 0);
  return 0;
}
