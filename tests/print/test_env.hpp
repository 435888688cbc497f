#pragma once

// Helpers shared by the print tests: scoped environment changes and readable
// gtest output for print results.

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/jobs/print.hpp"
#include "core/process.hpp"

namespace agent_core {

inline void PrintTo(const PrintError& error, std::ostream* os) { *os << "PrintError(" << display_text(error) << ")"; }

}  // namespace agent_core

namespace print_test {

// Sets (or unsets, for nullopt) one environment variable for the lifetime of
// the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    if (value) {
      ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The CUPS backend driven from a plain test thread: each call runs to its end
// on a private io_context.
struct SyncCups {
  agent_core::CupsBackend cups;

  std::expected<void, agent_core::PrintError> print_raw(std::span<const std::uint8_t> document,
                                                        const agent_core::PrintRequest& request) const {
    return agent_core::run_to_completion(agent_core::print_job_document(cups, "zpl", document, request));
  }
  std::expected<void, agent_core::PrintError> print_document(std::span<const std::uint8_t> document,
                                                             const agent_core::PrintRequest& request) const {
    return agent_core::run_to_completion(agent_core::print_job_document(cups, "pdf", document, request));
  }
  std::expected<std::vector<agent_core::PrinterInfo>, agent_core::PrintError> list_printers() const {
    return agent_core::run_to_completion(cups.list_printers());
  }
};

inline std::expected<void, agent_core::PrintError> print_job_document(const SyncCups& backend, std::string_view format,
                                                                      std::span<const std::uint8_t> document,
                                                                      const agent_core::PrintRequest& request) {
  return agent_core::run_to_completion(agent_core::print_job_document(backend.cups, format, document, request));
}

inline std::expected<void, agent_core::PrintError> print_test_page(const std::optional<std::string>& printer) {
  return agent_core::run_to_completion(agent_core::print_test_page(printer));
}

// "ok" or the display text, so a failed expectation shows what happened.
inline std::string outcome(const std::expected<void, agent_core::PrintError>& result) {
  return result ? std::string("ok") : agent_core::display_text(result.error());
}

}  // namespace print_test
