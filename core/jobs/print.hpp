#pragma once

// The print layer: documents from a store become jobs on the local CUPS
// spooler through `lp`, silently. The operations are coroutines that run the
// tools as children serviced on the io threads: waiting for a spooler, even
// a hung one, holds no thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "core/jobs/printers.hpp"

namespace agent_core {

// The parameters of one print call.
struct PrintRequest {
  std::string title;                   // job name shown in the print queue
  std::optional<std::string> printer;  // CUPS destination; absent = spooler default
  std::uint32_t copies = 1;
};

// The error kinds of the print layer. display_text() gives the one text used
// wherever an error is shown, logged or sent to a store.
struct PrintError {
  struct PrinterNotFound {
    std::string name;  // the requested name, empty when none was requested
    bool operator==(const PrinterNotFound&) const = default;
  };
  struct NoPrinter {
    bool operator==(const NoPrinter&) const = default;
  };
  struct UnsupportedFormat {
    std::string format;  // as received
    bool operator==(const UnsupportedFormat&) const = default;
  };
  struct InvalidDocument {
    std::string text;
    bool operator==(const InvalidDocument&) const = default;
  };
  struct Other {
    std::string message;  // complete, shown unchanged
    bool operator==(const Other&) const = default;
  };

  // The spooler could not be asked at all: its scheduler is stopped or
  // restarting. Nothing was printed, and the same job can be tried again
  // once the scheduler answers.
  struct PrintSystemUnavailable {
    std::string detail;
    bool operator==(const PrintSystemUnavailable&) const = default;
  };

  using Kind =
      std::variant<PrinterNotFound, NoPrinter, UnsupportedFormat, InvalidDocument, Other, PrintSystemUnavailable>;
  Kind kind;

  bool operator==(const PrintError&) const = default;
};

std::string display_text(const PrintError& error);

// True when the error says the print system was not reachable, so the job is
// worth trying again later rather than failing.
bool is_print_system_unavailable(const PrintError& error);

// The print-layer interface. The order of the operations is the order of the
// slots of its dispatch table. Each completes when the spooler tool has
// exited; a document span must stay alive until then.
class PrintBackend {
 public:
  virtual ~PrintBackend() = default;
  virtual asio::awaitable<std::expected<std::vector<PrinterInfo>, PrintError>> list_printers() const = 0;
  // Prints a document as is (PDF).
  virtual asio::awaitable<std::expected<void, PrintError>> print_document(std::span<const std::uint8_t> document,
                                                                          const PrintRequest& request) const = 0;
  // Prints raw printer data that the spooler passes on unfiltered (ZPL, EPL).
  virtual asio::awaitable<std::expected<void, PrintError>> print_raw(std::span<const std::uint8_t> document,
                                                                     const PrintRequest& request) const = 0;
};

// The CUPS command-line tools. Holds nothing but its time limits, so one
// instance can serve any number of coroutines at once.
class CupsBackend final : public PrintBackend {
 public:
  CupsBackend() = default;
  explicit CupsBackend(SpoolerTimings timings) : m_timings(timings) {}
  // A scheduler that is down is a failed enumeration (PrintSystemUnavailable),
  // and so is an lpstat that runs out of time; the store keeps its last list.
  asio::awaitable<std::expected<std::vector<PrinterInfo>, PrintError>> list_printers() const override;
  asio::awaitable<std::expected<void, PrintError>> print_document(std::span<const std::uint8_t> document,
                                                                  const PrintRequest& request) const override;
  asio::awaitable<std::expected<void, PrintError>> print_raw(std::span<const std::uint8_t> document,
                                                             const PrintRequest& request) const override;

 private:
  SpoolerTimings m_timings;
};

// The argument vector of `lp` after the program name: -s, -t title,
// [-d printer], [-n copies when 2 or more], then the extra options.
std::vector<std::string> lp_arguments(const PrintRequest& request, std::span<const std::string> extra_options);

// Runs `lp` with the document on its stdin and decides the result from its
// exit status, its stderr and whether the whole document was written. A
// failure while the scheduler does not answer is PrintSystemUnavailable, not
// the "does not exist" that lp says for every queue then. At most
// lp_concurrency() runs of lp are under way at once per io_context; more wait
// their turn. lp itself has no time limit.
asio::awaitable<std::expected<void, PrintError>> run_lp_async(std::span<const std::uint8_t> document,
                                                              const PrintRequest& request,
                                                              std::span<const std::string> extra_options,
                                                              const SpoolerTimings& timings);

// The same from a plain thread.
std::expected<void, PrintError> run_lp(std::span<const std::uint8_t> document, const PrintRequest& request,
                                       std::span<const std::string> extra_options);

// How many lp runs one io_context (so: all stores of one agent) lets run at
// once. Most of an lp run is its own start-up and its IPP round trip, which
// overlap well; the scheduler itself takes jobs one by one, so beyond a few
// more runs buy nothing but processes, and fewer make stores wait for each
// other. bench_intake --sweep on a two-core machine (10 stores x 50 jobs):
// limit 1, 2, 4, 8, 16 gave 1.75, 1.49, 1.14-1.25, 1.07 and 1.01 times the
// best bare lp intake (8 loops in parallel).
inline constexpr std::size_t default_lp_concurrency = 8;
void set_lp_concurrency(asio::execution_context& context, std::size_t limit);

// The bytes of a document held as text.
inline std::span<const std::uint8_t> document_bytes(std::string_view document) {
  return {reinterpret_cast<const std::uint8_t*>(document.data()), document.size()};
}

// Prints a job's document according to its format: "pdf" as a document,
// "zpl", "epl" and "raw" as raw data (case-sensitive). Any other format is
// UnsupportedFormat and never reaches the spooler.
asio::awaitable<std::expected<void, PrintError>> print_job_document(const PrintBackend& backend,
                                                                    std::string_view format,
                                                                    std::span<const std::uint8_t> document,
                                                                    const PrintRequest& request);

// Prints the built-in 4 x 6 in test page like a PDF job, one copy.
asio::awaitable<std::expected<void, PrintError>> print_test_page(const std::optional<std::string>& printer);

}  // namespace agent_core
