/*
 * Prints the built-in test page after settling on a printer in three steps: the one the caller
 * named, the default a store reported, then the spooler's default. Each step runs only while the
 * earlier ones left the printer empty.
 */
#include "app/stores/test_page.hpp"

#include "core/jobs/print.hpp"
#include "core/runtime/co_try.hpp"

namespace agent_app {

namespace {

std::optional<std::string> store_default_printer(App& app, const std::optional<std::string>& device_id) {
  return app.state.with_runtime([&](RuntimeState& rt) -> std::optional<std::string> {
    const StoreEntry* chosen = nullptr;
    if (device_id) {
      if (auto it = rt.stores.find(*device_id); it != rt.stores.end()) chosen = &it->second;
    }
    // With one store, a missing or unknown device_id still lands on it; with two, nothing is
    // chosen. The pointer stays inside the lambda and only the printer name leaves it.
    if (chosen == nullptr && rt.stores.size() == 1) chosen = &rt.stores.begin()->second;
    return chosen ? chosen->server_default : std::nullopt;
  });
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> test_print(App& app, std::optional<std::string> printer,
                                                                           std::optional<std::string> device_id) {
  if (!printer) printer = store_default_printer(app, device_id);
  if (!printer) {
    // The spooler's default, named here so the caller can say where the page
    // went; found the same way a hand-over without a printer finds it.
    const agent_core::CupsBackend backend;
    CO_TRY(const auto listed, co_await agent_core::Runtime::guarded(backend.list_printers()));
    if (listed) {
      for (const auto& p : *listed) {
        if (p.is_default) printer = p.name;
      }
    }
  }
  CO_TRY(const auto printed, co_await agent_core::Runtime::guarded(agent_core::print_test_page(printer)));
  if (!printed) co_return std::unexpected(agent_core::display_text(printed.error()));
  // An empty string means the page was printed although no default could be named, for example
  // because the listing failed.
  co_return printer.value_or(std::string());
}

}  // namespace agent_app
