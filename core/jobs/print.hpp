#pragma once

// The print layer: documents from a store become jobs on the local CUPS
// spooler through `lp`, silently. Every operation blocks until the tool has
// exited, so callers run them on a blocking thread of the runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

  using Kind = std::variant<PrinterNotFound, NoPrinter, UnsupportedFormat, InvalidDocument, Other,
                            PrintSystemUnavailable>;
  Kind kind;

  bool operator==(const PrintError&) const = default;
};

std::string display_text(const PrintError& error);

// True when the error says the print system was not reachable, so the job is
// worth trying again later rather than failing.
bool is_print_system_unavailable(const PrintError& error);

// The print-layer interface. The order of the operations is the order of the
// slots of its dispatch table.
class PrintBackend {
 public:
  virtual ~PrintBackend() = default;
  virtual std::expected<std::vector<PrinterInfo>, PrintError> list_printers() const = 0;
  // Prints a document as is (PDF).
  virtual std::expected<void, PrintError> print_document(std::span<const std::uint8_t> document,
                                                         const PrintRequest& request) const = 0;
  // Prints raw printer data that the spooler passes on unfiltered (ZPL, EPL).
  virtual std::expected<void, PrintError> print_raw(std::span<const std::uint8_t> document,
                                                    const PrintRequest& request) const = 0;
};

// The CUPS command-line tools. Holds no state, so one instance can serve any
// number of threads at once.
class CupsBackend final : public PrintBackend {
 public:
  std::expected<std::vector<PrinterInfo>, PrintError> list_printers() const override;
  std::expected<void, PrintError> print_document(std::span<const std::uint8_t> document,
                                                 const PrintRequest& request) const override;
  std::expected<void, PrintError> print_raw(std::span<const std::uint8_t> document,
                                            const PrintRequest& request) const override;
};

// The argument vector of `lp` after the program name: -s, -t title,
// [-d printer], [-n copies when 2 or more], then the extra options.
std::vector<std::string> lp_arguments(const PrintRequest& request,
                                      std::span<const std::string> extra_options);

// Runs `lp` with the document on its stdin and decides the result from its
// exit status, its stderr and whether the whole document was written. A
// failure while the scheduler does not answer is PrintSystemUnavailable, not
// the "does not exist" that lp says for every queue then.
std::expected<void, PrintError> run_lp(std::span<const std::uint8_t> document,
                                       const PrintRequest& request,
                                       std::span<const std::string> extra_options);

// Prints a job's document according to its format: "pdf" as a document,
// "zpl", "epl" and "raw" as raw data (case-sensitive). Any other format is
// UnsupportedFormat and never reaches the spooler. Takes the document so that
// it is freed as soon as the job is done.
std::expected<void, PrintError> print_job_document(const PrintBackend& backend,
                                                   std::string_view format,
                                                   std::vector<std::uint8_t> document,
                                                   const PrintRequest& request);

// Prints the built-in 4 x 6 in test page like a PDF job, one copy.
std::expected<void, PrintError> print_test_page(const std::optional<std::string>& printer);

}  // namespace agent_core
