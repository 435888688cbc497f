// The bodies of the command table (app/commands/table.hpp). The pairing
// commands run the flows of app/pairing/ and the test page that of
// app/stores/test_page.*; the others are small enough to live here.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands/dispatch.hpp"
#include "app/pairing/flows.hpp"
#include "app/state/snapshot_json.hpp"
#include "app/state/state.hpp"
#include "app/stores/test_page.hpp"
#include "core/runtime/co_try.hpp"

namespace agent_app::commands::bodies {

namespace asio = boost::asio;

namespace {

JsonText state_answer(App& app) { return JsonText{to_json(snapshot(app))}; }

const JsonText null_answer{"null"};

}  // namespace

CommandAnswer get_state(Call& call, const Args&) { return state_answer(call.app); }

// The outcome depends on the face; the default in Face refuses with the same text as an unknown
// command.
CommandAnswer watch(Call& call, const Args&) { return call.face.watch(); }

CommandAnswer show(Call& call, const Args&) { return call.face.show_window(); }

// The string is a temporary that lives only until attach returns, so a face that keeps the name
// must copy it.
CommandAnswer attach(Call& call, const Args& args) { return call.face.attach(args.string("face")); }

CommandAnswer quit(Call& call, const Args&) { return call.face.quit_agent(); }

// Args comes by value so that it lives in the coroutine's frame, since dispatch returns while the
// flow may still be running. The answer is the pairing just made, where pair_via_browser and
// unpair answer with the state.
asio::awaitable<CommandAnswer> pair(App& app, Args args) {
  CO_TRY(const PairAnswer paired,
         co_await pair_with_code_flow(app, args.string("code"), args.optional_string("apiBase")));
  co_return JsonText{to_json(paired)};
}

asio::awaitable<CommandAnswer> pair_via_browser(App& app, Args args) {
  CO_TRY(const UiState ui, co_await pair_via_browser_flow(app, args.string("shop"), args.optional_string("apiBase")));
  co_return JsonText{to_json(ui)};
}

asio::awaitable<CommandAnswer> unpair(App& app, Args args) {
  CO_TRY(const UiState ui, co_await unpair_flow(app, args.string("deviceId")));
  co_return JsonText{to_json(ui)};
}

asio::awaitable<CommandAnswer> test_print(App& app, Args args) {
  CO_TRY(const std::string printer,
         co_await agent_app::test_print(app, args.optional_string("printer"), args.optional_string("deviceId")));
  // The printer it went to, so a caller that named none can say which.
  const nlohmann::json answer{{"printer", printer}};
  // A name may hold bytes that are not UTF-8. The replace handler writes U+FFFD for them; the
  // default one would throw, and a page already sent would be answered with "task failed".
  co_return JsonText{answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

CommandAnswer open_pairing_url(Call& call, const Args&) {
  App& app = call.app;
  // The link is copied out so that open_url runs outside with_runtime.
  auto url = app.state.with_runtime([](RuntimeState& rt) { return rt.pairing.browser_url; });
  if (!url) return std::unexpected(std::string("no pairing in progress"));
  if (auto opened = app.shell.open_url(*url); !opened) return std::unexpected(opened.error());
  // Checked afresh, as the flow may have moved on meanwhile: only an error that still has its link
  // returns to waiting.
  app.state.with_runtime([](RuntimeState& rt) {
    if (rt.pairing.state == PairingState::error && rt.pairing.browser_url) {
      rt.pairing.state = PairingState::waiting;
      rt.pairing.error.reset();
    }
  });
  emit_state(app);
  return null_answer;
}

CommandAnswer cancel_browser_pair(Call& call, const Args&) {
  // Cancelling comes first, so the snapshot in the answer is taken after it.
  cancel_browser_pairing(call.app);
  return state_answer(call.app);
}

CommandAnswer check_for_updates(Call& call, const Args&) {
  request_update_check(call.app);
  return state_answer(call.app);
}

CommandAnswer set_autostart(Call& call, const Args& args) {
  const bool enabled = args.boolean("enabled");
  if (auto changed = call.app.shell.set_autostart(enabled); !changed) return std::unexpected(changed.error());
  // Read back from the shell, with the requested value used only when the shell gives none.
  const bool registered = call.app.shell.autostart_enabled().value_or(enabled);
  return JsonText{registered ? "true" : "false"};
}

}  // namespace agent_app::commands::bodies
