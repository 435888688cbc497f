#pragma once

// The print layer: documents from a store become jobs on the local CUPS
// spooler, silently, spoken to over IPP (ipp.hpp). A job is handed over in
// two phases: Create-Job, then (once the caller has made a record of the new
// job durable) Send-Document. A hand-over whose second phase got no answer is
// "in doubt" and is settled by asking the scheduler about that job, never by
// sending it again blindly.
//
// The IPP calls block, so they run on a fixed pool of spooler threads shared
// by every store of the agent; its size is the cap on hand-overs under way at
// once, and every call has a deadline, so a frozen scheduler holds at most
// that many threads, and only until the deadline.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "core/jobs/ipp.hpp"
#include "core/jobs/printers.hpp"

namespace agent_core {

namespace asio = boost::asio;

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

  // Nothing was printed and the same job can be tried again later: the
  // scheduler is stopped, restarting, hung or busy, or the agent itself is
  // short of descriptors or memory, or could not make its record of the job
  // durable.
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

// Called on a spooler thread once the scheduler has created the job and
// before any byte of the document leaves. An error ends the hand-over: the
// new, empty job is cancelled and the result is PrintSystemUnavailable with
// that text.
using HandOverHook = std::function<std::expected<void, std::string>(const CreatedJob&)>;

// The document went to the scheduler as the job's last document.
struct HandedOver {
  CreatedJob job;
};

// Send-Document went out and no answer came: the scheduler may or may not
// hold the document. Settle it with PrintBackend::settle.
struct HandOverInDoubt {
  CreatedJob job;
  std::string detail;
};

using HandOverResult = std::variant<HandedOver, HandOverInDoubt, PrintError>;

// What the scheduler's own record says about a hand-over in doubt.
enum class Settlement {
  HandedOver,     // the job holds its document: it prints (or printed)
  NotHandedOver,  // the job never got its document and never prints
  Unknown,        // the scheduler no longer knows the job (history off, spool reset)
};

// The print-layer interface.
class PrintBackend {
 public:
  virtual ~PrintBackend() = default;
  // The spooler's printers and classes in its order, the default marked. A
  // scheduler that cannot be asked is an error, never an empty list.
  virtual asio::awaitable<std::expected<std::vector<PrinterInfo>, PrintError>> list_printers() const = 0;
  // Hands a document over as a job. `mime_type` is what
  // document_format_for gives. The document must stay alive until this ends.
  virtual asio::awaitable<HandOverResult> hand_over(std::span<const std::uint8_t> document, std::string mime_type,
                                                    PrintRequest request, HandOverHook hook) const = 0;
  // Asks the scheduler what became of a job created by a hand-over whose
  // end is not known. An error (always PrintSystemUnavailable) means the
  // scheduler could not be asked: ask again later.
  virtual asio::awaitable<std::expected<Settlement, PrintError>> settle(CreatedJob job) const = 0;
  // Whether observe() can tell what became of a job after its hand-over.
  virtual bool follows_jobs() const { return false; }
  // Asks the scheduler about the jobs `cups_ids` and every printer's state
  // (see core/jobs/follow.hpp). A print layer that cannot follow jobs
  // answers an error.
  virtual asio::awaitable<std::expected<SpoolerView, PrintError>> observe(std::vector<int> cups_ids) const;
};

// The CUPS scheduler over IPP. Holds nothing but its time limits, so one
// instance can serve any number of coroutines at once.
class CupsBackend final : public PrintBackend {
 public:
  CupsBackend() = default;
  explicit CupsBackend(SpoolerTimings timings) : m_timings(timings) {}
  asio::awaitable<std::expected<std::vector<PrinterInfo>, PrintError>> list_printers() const override;
  asio::awaitable<HandOverResult> hand_over(std::span<const std::uint8_t> document, std::string mime_type,
                                            PrintRequest request, HandOverHook hook) const override;
  asio::awaitable<std::expected<Settlement, PrintError>> settle(CreatedJob job) const override;
  bool follows_jobs() const override { return true; }
  asio::awaitable<std::expected<SpoolerView, PrintError>> observe(std::vector<int> cups_ids) const override;

 private:
  SpoolerTimings m_timings;
};

// The blocking halves of CupsBackend, for the spooler threads and for tests
// that drive the scheduler step by step. `cancelled` ends every wait early.
HandOverResult hand_over_blocking(std::span<const std::uint8_t> document, const std::string& mime_type,
                                  const PrintRequest& request, const HandOverHook& hook, const SpoolerTimings& timings,
                                  const std::atomic<bool>* cancelled = nullptr);
std::expected<Settlement, PrintError> settle_blocking(const CreatedJob& job, const SpoolerTimings& timings,
                                                      const std::atomic<bool>* cancelled = nullptr);
std::expected<SpoolerView, PrintError> observe_blocking(const std::vector<int>& cups_ids, const SpoolerTimings& timings,
                                                        const std::atomic<bool>* cancelled = nullptr);
std::expected<std::vector<PrinterInfo>, PrintError> list_printers_blocking(
    const SpoolerTimings& timings, const std::atomic<bool>* cancelled = nullptr);

// How many spooler calls one io_context (so: all stores of one agent) runs
// at once; more wait their turn. bench_intake --sweep (10 stores x 50 jobs,
// two cores) chose it: see print.cpp.
std::size_t default_spooler_concurrency();
// Sets the size of the spooler pool of `context`; takes effect for the calls
// that start afterwards.
void set_spooler_concurrency(asio::execution_context& context, std::size_t threads);
// The threads of the spooler pool of `context` (for measuring).
std::size_t spooler_concurrency(asio::execution_context& context);

// The bytes of a document held as text.
inline std::span<const std::uint8_t> document_bytes(std::string_view document) {
  return {reinterpret_cast<const std::uint8_t*>(document.data()), document.size()};
}

// Hands a job's document over according to its format: "pdf" as PDF, "zpl",
// "epl" and "raw" as raw data (case-sensitive), anything else is
// UnsupportedFormat and never reaches the spooler. A hand-over in doubt is
// settled once on the spot; if even that fails, the result says the outcome
// is unknown. For callers without a journal (the test page, tests).
asio::awaitable<std::expected<void, PrintError>> print_job_document(const PrintBackend& backend,
                                                                    std::string_view format,
                                                                    std::span<const std::uint8_t> document,
                                                                    const PrintRequest& request);

// Prints the built-in 4 x 6 in test page like a PDF job, one copy, titled
// "Crateblossom test page".
asio::awaitable<std::expected<void, PrintError>> print_test_page(const std::optional<std::string>& printer);

// The text of a failed job whose hand-over the scheduler can no longer tell
// anything about.
inline constexpr std::string_view outcome_unknown_text =
    "print outcome unknown: check the printer before printing this label again";

}  // namespace agent_core
