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
      },
      error.kind);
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
  if (err_text.find("unknown destination") != std::string::npos ||
      err_text.find("does not exist") != std::string::npos) {
    return std::unexpected(
        PrintError{PrintError::PrinterNotFound{request.printer.value_or(std::string{})}});
  }
  if (!err_text.empty() || !io.write_error) return std::unexpected(other("lp failed: " + err_text));
  return std::unexpected(other("lp failed while reading input: " + *io.write_error));
}

std::expected<std::vector<PrinterInfo>, PrintError> CupsBackend::list_printers() const {
  return agent_core::list_printers();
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
