#include "core/jobs/print.hpp"

#include <array>

#include "core/jobs/test_page.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace agent_core {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

PrintError other(std::string message) { return PrintError{PrintError::Other{std::move(message)}}; }

PrintError unavailable(std::string detail) {
  return PrintError{PrintError::PrintSystemUnavailable{std::move(detail)}};
}

bool destination_exists(const std::string& name) {
  auto listing = run_lpstat_args({"-p", name});
  if (!listing) return false;
  for (const auto& p : parse_printer_list(*listing, std::nullopt)) {
    if (p.name == name) return true;
  }
  return false;
}

// With the scheduler stopped, lp cannot look anything up and says that the
// queue does not exist (or that there is no default). Before such a failure
// is believed, the scheduler itself is asked; and since lp may have failed in
// the moment before a restarting scheduler came back, a queue that exists now
// was not missing a moment ago either.
std::optional<PrintError> print_system_failure(const PrintRequest& request, const PrintError& failure) {
  switch (scheduler_state()) {
    case SchedulerState::NotRunning:
      return unavailable("the CUPS scheduler is not running");
    case SchedulerState::Unknown:
      return std::nullopt;
    case SchedulerState::Running:
      break;
  }
  const bool not_found = std::holds_alternative<PrintError::PrinterNotFound>(failure.kind);
  const auto* other_failure = std::get_if<PrintError::Other>(&failure.kind);
  const bool no_default =
      other_failure != nullptr && other_failure->message.find("No default destination") != std::string::npos;
  if (request.printer) {
    if (not_found && !request.printer->empty() && destination_exists(*request.printer)) {
      return unavailable("the CUPS scheduler was restarting");
    }
  } else if (not_found || no_default) {
    if (auto d = run_lpstat("-d"); d && default_destination(*d)) return unavailable("the CUPS scheduler was restarting");
  }
  return std::nullopt;
}

}  // namespace

std::string display_text(const PrintError& error) {
  return std::visit(
      Overloaded{
          [](const PrintError::PrinterNotFound& e) { return "printer not found: " + e.name; },
          [](const PrintError::NoPrinter&) { return std::string("no printer available"); },
          [](const PrintError::UnsupportedFormat& e) {
            return "unsupported job format: " + e.format;
          },
          [](const PrintError::InvalidDocument& e) { return "invalid document: " + e.text; },
          [](const PrintError::Other& e) { return e.message; },
          [](const PrintError::PrintSystemUnavailable& e) { return "print system unavailable: " + e.detail; },
      },
      error.kind);
}

bool is_print_system_unavailable(const PrintError& error) {
  return std::holds_alternative<PrintError::PrintSystemUnavailable>(error.kind);
}

std::vector<std::string> lp_arguments(const PrintRequest& request,
                                      std::span<const std::string> extra_options) {
  std::vector<std::string> args{"-s", "-t", request.title};
  if (request.printer) {
    // Passed on unchanged, even when empty: lp then reports the destination
    // as unknown instead of silently using the default.
    args.push_back("-d");
    args.push_back(*request.printer);
  }
  if (request.copies >= 2) {
    args.push_back("-n");
    args.push_back(std::to_string(request.copies));
  }
  args.insert(args.end(), extra_options.begin(), extra_options.end());
  return args;
}

std::expected<void, PrintError> run_lp(std::span<const std::uint8_t> document,
                                       const PrintRequest& request,
                                       std::span<const std::string> extra_options) {
  SpawnOptions options;
  options.argv.push_back("lp");
  for (auto& arg : lp_arguments(request, extra_options)) options.argv.push_back(std::move(arg));
  options.stdin_mode = StreamMode::Pipe;
  options.stdout_mode = StreamMode::Null;
  options.stderr_mode = StreamMode::Pipe;
  // English messages whatever the user's language, so an unknown destination
  // is recognised as such (see cups_tool_environment).
  options.extra_env = cups_tool_environment();

  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(other("could not run lp: " + child.error()));

  // Stderr is drained while the document is written, so an lp that complains
  // at length before reading can't stall us; the outcome is the same as
  // writing first and reading stderr afterwards.
  Communication io = child->communicate(document);
  auto status = child->wait();
  if (!status) return std::unexpected(other("lp did not finish: " + status.error()));

  if (status->success()) {
    if (!io.write_error) return {};
    return std::unexpected(other("lp exited ok but its input was cut short: " + *io.write_error));
  }

  std::string decoded = utf8_lossy(io.err);
  std::string err_text(trim(decoded));
  PrintError failure;
  if (err_text.find("unknown destination") != std::string::npos ||
      err_text.find("does not exist") != std::string::npos) {
    failure = PrintError{PrintError::PrinterNotFound{request.printer.value_or(std::string{})}};
  } else if (!err_text.empty() || !io.write_error) {
    failure = other("lp failed: " + err_text);
  } else {
    failure = other("lp failed while reading input: " + *io.write_error);
  }
  if (auto down = print_system_failure(request, failure)) return std::unexpected(std::move(*down));
  return std::unexpected(std::move(failure));
}

std::expected<std::vector<PrinterInfo>, PrintError> CupsBackend::list_printers() const {
  // A scheduler that is down lists nothing; that is a failed enumeration, not
  // a computer without printers, so the store keeps the list it has.
  auto listing = run_lpstat("-p");
  if (!listing && scheduler_state() == SchedulerState::NotRunning) {
    return std::unexpected(unavailable("the CUPS scheduler is not running"));
  }
  std::optional<std::string> default_name;
  if (auto d = run_lpstat("-d")) default_name = default_destination(*d);
  return parse_printer_list(listing.value_or(std::string{}), default_name);
}

std::expected<void, PrintError> CupsBackend::print_document(std::span<const std::uint8_t> document,
                                                            const PrintRequest& request) const {
  return run_lp(document, request, {});
}

std::expected<void, PrintError> CupsBackend::print_raw(std::span<const std::uint8_t> document,
                                                       const PrintRequest& request) const {
  static const std::array<std::string, 2> raw{"-o", "raw"};
  return run_lp(document, request, raw);
}

std::expected<void, PrintError> print_job_document(const PrintBackend& backend,
                                                   std::string_view format,
                                                   std::vector<std::uint8_t> document,
                                                   const PrintRequest& request) {
  if (format == "pdf") return backend.print_document(document, request);
  if (format == "zpl" || format == "epl" || format == "raw") return backend.print_raw(document, request);
  return std::unexpected(PrintError{PrintError::UnsupportedFormat{std::string(format)}});
}

std::expected<void, PrintError> print_test_page(const std::optional<std::string>& printer) {
  PrintRequest request{"Crateblossom test page", printer, 1};
  return run_lp(test_page_pdf(), request, {});
}

}  // namespace agent_core
