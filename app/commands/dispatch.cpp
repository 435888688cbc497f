/*
 * Checks a call against the command table and runs its body. dispatch finds the row by name, asks
 * whether the caller's face offers it, checks the arguments against the row, and only then runs
 * the body: at once on the calling thread, or as a task on app.runtime through answer_task. The
 * getters of Args rely on that check and report no errors of their own.
 */
#include "app/commands/dispatch.hpp"

#include <exception>
#include <utility>

#include "app/state/state.hpp"

namespace agent_app {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using commands::AgentRow;
using commands::ArgType;
using commands::Need;

constexpr auto rows = commands::agent_view();

// The pointer stays valid for the whole run, because rows has static storage.
const AgentRow* find_row(std::string_view name) {
  for (const auto& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool offered(const AgentRow& row, Face::Kind kind) {
  return kind == Face::Kind::window ? row.faces.window : row.faces.socket;
}

// The first problem of a call's arguments, in the order of its row, in the
// words every face shows.
std::optional<std::string> argument_error(const AgentRow& row, const Json& args) {
  const auto refuse = [&row](const std::string& what) {
    return "invalid args for command " + std::string(row.name) + ": " + what;
  };
  if (!args.is_null() && !args.is_object()) return refuse("arguments must be an object");
  // Only keys named in the row are looked at; extra keys in the call are ignored.
  for (const auto& arg : row.args) {
    const std::string key(arg.key);
    const Json* value = nullptr;
    if (args.is_object()) {
      // A null value counts as absent, so null for a required key is answered with "missing
      // required key".
      if (auto it = args.find(key); it != args.end() && !it->is_null()) value = &*it;
    }
    if (value == nullptr) {
      if (arg.need == Need::required) return refuse("missing required key " + key);
      continue;
    }
    if (arg.type == ArgType::boolean && !value->is_boolean()) return refuse("key " + key + " must be a boolean");
    if (arg.type == ArgType::string && !value->is_string()) {
      return refuse("key " + key + (arg.need == Need::required ? " must be a string" : " must be a string or null"));
    }
  }
  return std::nullopt;
}

// Runs a task body and answers with what it answers. A body that throws
// still answers, with the same "task failed" text a failed blocking call
// gives.
asio::awaitable<void> answer_task(asio::awaitable<CommandAnswer> body, Reply reply) {
  CommandAnswer answer = std::unexpected(std::string("task failed: unknown exception"));
  try {
    answer = co_await std::move(body);
  } catch (const std::exception& e) {
    answer = std::unexpected("task failed: " + std::string(e.what()));
  } catch (...) {
    answer = std::unexpected(std::string("task failed: unknown exception"));
  }
  // Placed after the handlers, so a reply that throws is not called again.
  reply(std::move(answer));
}

}  // namespace

namespace commands {

// Missing and mistyped values both give an empty string; for required keys argument_error has
// already refused them.
std::string Args::string(std::string_view key) const { return optional_string(key).value_or(std::string()); }

std::optional<std::string> Args::optional_string(std::string_view key) const {
  if (!m_args.is_object()) return std::nullopt;
  auto it = m_args.find(key);
  if (it == m_args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  if (!m_args.is_object()) return false;
  auto it = m_args.find(key);
  return it != m_args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace commands

CommandAnswer Face::watch() { return std::unexpected(std::string("unknown command: watch")); }

CommandAnswer Face::show_window() { return std::unexpected(std::string("this agent has no window")); }

CommandAnswer Face::attach(std::string_view) { return std::unexpected(std::string("unknown command: attach")); }

CommandAnswer Face::quit_agent() { return std::unexpected(std::string("unknown command: quit")); }

void dispatch(App& app, Face& face, std::string_view name, const Json& args, Reply reply) {
  const AgentRow* row = find_row(name);
  // A command this face does not offer gets the same answer as a name that does not exist.
  if (row == nullptr || !offered(*row, face.kind))
    return reply(std::unexpected("unknown command: " + std::string(name)));
  if (auto error = argument_error(*row, args)) return reply(std::unexpected(std::move(*error)));
  commands::Args checked(args.is_object() ? args : Json::object());
  // A row without at_once must have as_task set, as it is called below without a check.
  if (row->at_once != nullptr) {
    commands::Call call{app, face};
    return reply(row->at_once(call, checked));
  }
  // The task gets the app but not the face, so the face need not live until the task ends.
  app.runtime.spawn(answer_task(row->as_task(app, std::move(checked)), std::move(reply)));
}

void dispatch(App& app, std::string_view name, const Json& args, Reply reply) {
  // This face lasts only for the call, which is enough because only at_once bodies are given it.
  Face window(Face::Kind::window);
  dispatch(app, window, name, args, std::move(reply));
}

}  // namespace agent_app
