#include "core/api_jobs.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "build_info.hpp"
#include "core/host.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace agent_core {

namespace {

using OJson = nlohmann::ordered_json;

std::string dump(const OJson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

OJson opt(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

std::optional<std::string> cut_field(std::optional<std::string> text) {
  if (text && text->size() > store_text::max_field) return cut_text(*text, store_text::max_field);
  return text;
}

std::expected<WireJob, std::string> read_wire_job(const json::Json& value) {
  json::Fields f(value);
  WireJob job;
  job.id = f.string("id");
  job.type = f.string("type");
  job.format = f.string("format");
  job.url = f.string("url");
  job.order_id = f.opt_string("order_id");
  job.order_name = f.opt_string("order_name");
  job.printer = f.opt_string("printer");
  job.copies = f.opt_u32("copies");
  if (!f.ok()) return std::unexpected(f.error());
  // The id and the URL are used as they are, never cut: a cut id would be
  // acknowledged as another job, a cut URL would fetch another document. A
  // printer or format this long names nothing CUPS has, cut or not.
  job.order_id = cut_field(std::move(job.order_id));
  job.order_name = cut_field(std::move(job.order_name));
  job.printer = cut_field(std::move(job.printer));
  if (job.format.size() > store_text::max_field) job.format = cut_text(job.format, store_text::max_field);
  return job;
}

// What the store hears about a document on another host that could not be
// fetched: the status, or a general text. The failure is told back to the
// store in the acknowledgement, so neither the answering host's body nor the
// details of this computer's connections (which addresses and ports answer)
// may travel with it.
ApiError foreign_download_error(const ApiError& error) {
  switch (error.kind) {
    case ApiError::Kind::TokenRejected:
      return ApiError::server("HTTP 401", 401);
    case ApiError::Kind::Server:
      return ApiError::server("HTTP " + std::to_string(error.status), error.status);
    case ApiError::Kind::InvalidResponse:
      return error;  // our own text (the size limit)
    case ApiError::Kind::Network:
      break;
  }
  return ApiError::network("the document could not be fetched from its host");
}

}  // namespace

std::expected<JobsResponse, std::string> parse_jobs_response(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  json::Fields f(*doc);
  const json::Json* list = f.array("jobs");
  if (!f.ok()) return std::unexpected(f.error());
  JobsResponse answer;
  answer.jobs.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto job = read_wire_job((*list)[i]);
    if (!job) return std::unexpected("jobs[" + std::to_string(i) + "]: " + job.error());
    // Read whole first, so a job that is also malformed still fails the
    // answer as any malformed job does.
    if (job->id.size() > store_text::max_job_id) {
      ++answer.skipped;
      continue;
    }
    answer.jobs.push_back(std::move(*job));
  }
  return answer;
}

std::expected<std::optional<std::string>, std::string> parse_report_response(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  json::Fields f(*doc);
  auto printer = f.opt_string("default_printer");
  if (!f.ok()) return std::unexpected(f.error());
  return cut_field(std::move(printer));
}

std::string ack_body(AckStatus status, const std::optional<std::string>& error,
                     const std::optional<std::string>& error_code) {
  OJson j = OJson::object();
  j["error"] = opt(error);
  j["error_code"] = opt(error_code);
  j["status"] = status == AckStatus::Printed ? "printed" : "error";
  return dump(j);
}

std::string_view report_platform() {
#ifdef __APPLE__
  return "macos";
#else
  return "linux";
#endif
}

std::string report_body(std::string_view hostname, const std::vector<PrinterInfo>& printers) {
  OJson list = OJson::array();
  for (const auto& p : printers) {
    OJson o = OJson::object();
    o["driver"] = opt(p.driver);
    o["is_default"] = p.is_default;
    o["name"] = p.name;
    list.push_back(std::move(o));
  }
  OJson j = OJson::object();
  j["hostname"] = std::string(hostname);
  j["platform"] = std::string(report_platform());
  j["printers"] = std::move(list);
  j["version"] = std::string(build::version);
  return dump(j);
}

bool download_carries_token(std::string_view base, std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return true;
  const std::string_view prefix = trim_trailing_slashes(base);
  if (!url.starts_with(prefix)) return false;
  if (url.size() == prefix.size()) return true;
  const char next = url[prefix.size()];
  return next == '/' || next == '?';
}

asio::awaitable<std::expected<JobsResponse, ApiError>> fetch_jobs(const ApiClient& client, std::uint64_t wait_secs) {
  auto request = client.request("GET", "/companion/agent/jobs.json?wait=" + std::to_string(wait_secs));
  auto ok = co_await client.send_checked(std::move(request));
  if (!ok) co_return std::unexpected(ok.error());
  auto jobs = parse_jobs_response(ok->body);
  if (!jobs) co_return std::unexpected(ApiError::network(decoding_error(jobs.error())));
  co_return std::move(*jobs);
}

asio::awaitable<std::expected<std::string, ApiError>> download_document(const ApiClient& client, std::string url) {
  if (download_carries_token(client.base(), url)) {
    auto request = client.request("GET", encode_url(url));
    request.max_body = client.limits().document;
    auto ok = co_await client.send_checked(std::move(request));
    if (!ok) co_return std::unexpected(ok.error());
    co_return std::move(ok->body);
  }
  // A document elsewhere is fetched without the token and only over https
  // (redirects included): a store must not be able to point the agent at
  // plain-http services of the merchant's network.
  if (!url.starts_with("https://")) {
    co_return std::unexpected(
        ApiError::network("a document outside the store's API base must have an https:// address"));
  }
  HttpRequest request;
  request.url = encode_url(url);
  request.https_only = true;
  request.max_body = client.limits().document;
  auto ok = co_await send_checked(client.http(), std::move(request));
  if (!ok) co_return std::unexpected(foreign_download_error(ok.error()));
  co_return std::move(ok->body);
}

asio::awaitable<std::expected<void, ApiError>> ack_job(const ApiClient& client, std::string job_id, AckStatus status,
                                                       std::optional<std::string> error,
                                                       std::optional<std::string> error_code) {
  auto request = client.request("POST", "/companion/agent/jobs/" + encode_path_segment(job_id) + "/ack.json");
  request.headers.push_back(HttpHeader{"content-type", "application/json"});
  request.body = ack_body(status, error, error_code);
  // The store has taken the acknowledgement once it answers 2xx; what follows
  // the status does not matter.
  auto ok = co_await client.send_checked(std::move(request), BodyUse::Ignored);
  if (!ok) co_return std::unexpected(ok.error());
  std::expected<void, ApiError> done;
  co_return done;
}

asio::awaitable<std::expected<std::optional<std::string>, ApiError>> report_printers(
    const ApiClient& client, std::vector<PrinterInfo> printers) {
  auto request = client.request("POST", "/companion/agent/printers.json");
  request.headers.push_back(HttpHeader{"content-type", "application/json"});
  request.body = report_body(device_name(), printers);
  auto ok = co_await client.send_checked(std::move(request));
  if (!ok) co_return std::unexpected(ok.error());
  auto answer = parse_report_response(ok->body);
  if (!answer) co_return std::unexpected(ApiError::network(decoding_error(answer.error())));
  co_return std::move(*answer);
}

}  // namespace agent_core
