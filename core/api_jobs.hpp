#pragma once

// The four exchanges a store worker has with its store once paired: the jobs
// long poll, the document download, the acknowledgement and the printer report.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/api.hpp"
#include "core/jobs/printers.hpp"

namespace agent_core {

// One print job as the store delivers it.
struct WireJob {
  std::string id;
  std::string type;  // "test" marks a test job
  std::string format;
  std::string url;  // absolute http(s) URL, or a path under the API base
  std::optional<std::string> order_id;
  std::optional<std::string> order_name;
  std::optional<std::string> printer;
  std::optional<std::uint32_t> copies;

  bool operator==(const WireJob&) const = default;
};

// A jobs poll answer as read: the jobs to print, in order, and how many the
// answer held that were left out because their id is longer than
// store_text::max_job_id (such an id can be neither journaled nor sent back
// in an acknowledgement path safely; the store keeps offering the job, so
// the reader of each answer says so, once per answer). Order names and ids,
// printers and formats longer than store_text::max_field are cut
// (cut_text). It reads like the list of jobs itself.
struct JobsResponse {
  std::vector<WireJob> jobs;
  std::size_t skipped = 0;

  auto begin() const { return jobs.begin(); }
  auto end() const { return jobs.end(); }
  bool empty() const { return jobs.empty(); }
  std::size_t size() const { return jobs.size(); }
  const WireJob& operator[](std::size_t i) const { return jobs[i]; }

  bool operator==(const JobsResponse&) const = default;
};

enum class AckStatus { Printed, Error };

// Strict readers of the two answers. The error text is the decoder's.
std::expected<JobsResponse, std::string> parse_jobs_response(std::string_view body);
std::expected<std::optional<std::string>, std::string> parse_report_response(std::string_view body);

// The exact request bodies: compact JSON, keys in ascending byte order.
std::string ack_body(AckStatus status, const std::optional<std::string>& error,
                     const std::optional<std::string>& error_code);
std::string report_body(std::string_view hostname, const std::vector<PrinterInfo>& printers);

// "linux" here, "macos" on Apple systems.
std::string_view report_platform();

// Whether a download URL gets the device token: a path always does; an
// absolute URL only when it lies under the API base (the base, then the end of
// the URL or a '/' or '?').
bool download_carries_token(std::string_view base, std::string_view url);

// GET "/companion/agent/jobs.json?wait=<wait>": the jobs waiting, in order.
asio::awaitable<std::expected<JobsResponse, ApiError>> fetch_jobs(const ApiClient& client, std::uint64_t wait_secs);

// GET the job's document; the whole body, unchanged. The URL is sent
// percent-encoded where it holds what a URL cannot carry. A document outside
// the API base must be https and is fetched without the token; its failures
// are reported by status or in general words only, never with the other
// host's body or this computer's connection details.
asio::awaitable<std::expected<std::string, ApiError>> download_document(const ApiClient& client, std::string url);

// POST the job's acknowledgement.
asio::awaitable<std::expected<void, ApiError>> ack_job(const ApiClient& client, std::string job_id, AckStatus status,
                                                       std::optional<std::string> error,
                                                       std::optional<std::string> error_code);

// POST the printer report; the store's default printer for this device (cut
// to store_text::max_field like a job's printer).
asio::awaitable<std::expected<std::optional<std::string>, ApiError>> report_printers(const ApiClient& client,
                                                                                     std::vector<PrinterInfo> printers);

}  // namespace agent_core
