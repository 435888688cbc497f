/*
 * Turns a command name and its JSON arguments into one call on the agent and one reply. dispatch
 * compares the name with the known commands, reads the arguments through Args, and runs a body
 * only when no problem was recorded. Short commands reply before dispatch returns; the others are
 * spawned on app.runtime as coroutines, and answer_with replies when they end. The pairing state
 * lives in app.state, which the commands read and change through with_runtime.
 */
#include "app/commands.hpp"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/pairing_flows.hpp"
#include "app/worker.hpp"

namespace agent_app {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

JsonText ui_answer(App& app) { return JsonText{to_json(snapshot(app))}; }

// Reads the arguments of one call. Every getter records the first problem;
// the caller checks error() once before running the body.
class Args {
 public:
  // Null passes and counts as an empty object, but an array or a number is recorded as a problem
  // even for a command that reads no argument.
  Args(std::string_view command, const Json& args) : m_command(command), m_args(args) {
    if (!m_args.is_null() && !m_args.is_object()) fail("arguments must be an object");
  }

  // Returns an empty string after recording a problem, so the value means nothing until error()
  // has been checked.
  std::string required_string(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) {
      fail(std::string("missing required key ") + key);
      return {};
    }
    if (!v->is_string()) {
      fail(std::string("key ") + key + " must be a string");
      return {};
    }
    return v->get<std::string>();
  }

  // False stands for a recorded problem as well as for a false that was sent; only error() tells
  // them apart. Numbers such as 0 and 1 are refused.
  bool required_bool(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) {
      fail(std::string("missing required key ") + key);
      return false;
    }
    if (!v->is_boolean()) {
      fail(std::string("key ") + key + " must be a boolean");
      return false;
    }
    return v->get<bool>();
  }

  // Missing and null both mean absent.
  std::optional<std::string> optional_string(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) {
      fail(std::string("key ") + key + " must be a string or null");
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  const std::optional<std::string>& error() const { return m_error; }

 private:
  // The value of a key that is present and not null.
  const Json* find(const char* key) const {
    if (!m_args.is_object()) return nullptr;
    auto it = m_args.find(key);
    if (it == m_args.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // The first problem wins: with an array as arguments the constructor records "arguments must be
  // an object", and the "missing required key" a getter reports later is dropped.
  void fail(const std::string& what) {
    if (!m_error) m_error = "invalid args for command " + std::string(m_command) + ": " + what;
  }

  std::string_view m_command;
  // A reference to the caller's object, so an Args must not outlive the dispatch call; tasks get
  // strings copied out of it.
  const Json& m_args;
  std::optional<std::string> m_error;
};

// Runs a task body and answers with its value as JSON (`to_answer`) or its
// error. A body that throws still answers, with the same "task failed" text a
// failed blocking call gives.
template <class T, class ToAnswer>
asio::awaitable<void> answer_with(asio::awaitable<std::expected<T, std::string>> body, Reply reply,
                                  ToAnswer to_answer) {
  CommandAnswer answer = std::unexpected(std::string("task failed: unknown exception"));
  try {
    auto result = co_await std::move(body);
    if (!result) {
      answer = std::unexpected(std::move(result.error()));
    } else if constexpr (std::is_void_v<T>) {
      answer = to_answer();
    } else {
      answer = to_answer(*result);
    }
  } catch (const std::exception& e) {
    answer = std::unexpected("task failed: " + std::string(e.what()));
  } catch (...) {
    answer = std::unexpected(std::string("task failed: unknown exception"));
  }
  // Outside the try block, so an exception thrown by the reply itself cannot lead to a second
  // reply.
  reply(std::move(answer));
}

JsonText ui_json(const UiState& ui) { return JsonText{to_json(ui)}; }

asio::awaitable<void> answer_ui(asio::awaitable<std::expected<UiState, std::string>> body, Reply reply) {
  return answer_with(std::move(body), std::move(reply), &ui_json);
}

asio::awaitable<void> answer_null(asio::awaitable<std::expected<void, std::string>> body, Reply reply) {
  return answer_with(std::move(body), std::move(reply), [] { return JsonText{"null"}; });
}

CommandAnswer set_autostart(App& app, bool enabled) {
  if (auto changed = app.shell.set_autostart(enabled); !changed) return std::unexpected(changed.error());
  // The answer is what the shell reports after the change, which may differ from what was asked;
  // when it reports no value, the requested one is used.
  const bool registered = app.shell.autostart_enabled().value_or(enabled);
  return JsonText{registered ? "true" : "false"};
}

CommandAnswer open_pairing_url(App& app) {
  auto url = app.state.with_runtime([](RuntimeState& rt) { return rt.pairing.browser_url; });
  if (!url) return std::unexpected(std::string("no pairing in progress"));
  if (auto opened = app.shell.open_url(*url); !opened) return std::unexpected(opened.error());
  // The pairing may have changed while the link was being opened, so state and link are checked
  // again: "error" with a link goes back to "waiting" and loses its error text, and other states
  // stay as they are.
  app.state.with_runtime([](RuntimeState& rt) {
    if (rt.pairing.state == "error" && rt.pairing.browser_url) {
      rt.pairing.state = "waiting";
      rt.pairing.error.reset();
    }
  });
  emit_state(app);
  return JsonText{"null"};
}

}  // namespace

void dispatch(App& app, std::string_view name, const Json& args, Reply reply) {
  Args in(name, args);

  if (name == "get_state") {
    if (const auto& e = in.error()) return reply(std::unexpected(*e));
    return reply(ui_answer(app));
  }
  if (name == "check_for_updates") {
    if (const auto& e = in.error()) return reply(std::unexpected(*e));
    request_update_check(app);
    return reply(ui_answer(app));
  }
  if (name == "cancel_browser_pair") {
    if (const auto& e = in.error()) return reply(std::unexpected(*e));
    cancel_browser_pairing(app);
    return reply(ui_answer(app));
  }
  if (name == "open_pairing_url") {
    if (const auto& e = in.error()) return reply(std::unexpected(*e));
    return reply(open_pairing_url(app));
  }
  if (name == "set_autostart") {
    const bool enabled = in.required_bool("enabled");
    if (const auto& e = in.error()) return reply(std::unexpected(*e));
    return reply(set_autostart(app, enabled));
  }
  if (name == "pair") {
    std::string code = in.required_string("code");
    auto api_base = in.optional_string("apiBase");
    // Checked before the spawn: after a problem, code may be an empty string, which must not reach
    // the flow.
    if (const auto& e = in.error()) return reply(std::unexpected(*e));
    // The task can outlast this call, so it gets its own strings and takes over the reply.
    app.runtime.spawn(answer_ui(pair_with_code_flow(app, std::move(code), std::move(api_base)), std::move(reply)));
    return;
  }
  if (name == "pair_via_browser") {
    std::string shop = in.required_string("shop");
    auto api_base = in.optional_string("apiBase");
    if (const auto& e = in.error()) return reply(std::unexpected(*e));
    app.runtime.spawn(answer_ui(pair_via_browser_flow(app, std::move(shop), std::move(api_base)), std::move(reply)));
    return;
  }
  if (name == "unpair") {
    std::string device_id = in.required_string("deviceId");
    if (const auto& e = in.error()) return reply(std::unexpected(*e));
    app.runtime.spawn(answer_ui(unpair_flow(app, std::move(device_id)), std::move(reply)));
    return;
  }
  if (name == "test_print") {
    auto printer = in.optional_string("printer");
    auto device_id = in.optional_string("deviceId");
    if (const auto& e = in.error()) return reply(std::unexpected(*e));
    app.runtime.spawn(answer_null(test_print(app, std::move(printer), std::move(device_id)), std::move(reply)));
    return;
  }
  // No branch above looked at in.error(), so an unknown name with bad arguments is still reported
  // as an unknown command.
  reply(std::unexpected("unknown command: " + std::string(name)));
}

}  // namespace agent_app
