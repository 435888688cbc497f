#pragma once

// Running a command that came through the window or the control socket: the
// row of app/commands/table.hpp is found by its exact name (case-sensitive),
// its arguments are checked against the row before any body runs, and the
// body runs at once on the calling thread or as a task on the runtime. An
// unknown name, a command the calling face does not offer, or a bad argument
// is answered at once with its error and changes nothing.
//
// Nothing here knows Qt: the window's bridge, the control socket and the
// tests call the same dispatcher, from any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/answer.hpp"
#include "app/commands/table.hpp"

namespace agent_app {

namespace commands {

// The arguments of one call, already checked against its row, so every
// accessor answers (a key the row does not name reads as absent).
class Args {
 public:
  explicit Args(nlohmann::json object) : m_args(std::move(object)) {}

  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  bool boolean(std::string_view key) const;

 private:
  nlohmann::json m_args;
};

}  // namespace commands

// The face a command came through: which commands it offers, and what the
// commands that act on the face itself ("watch", "show", "attach", "quit")
// do there.
class Face {
 public:
  enum class Kind { window, socket };

  explicit Face(Kind kind) : kind(kind) {}
  virtual ~Face() = default;
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  const Kind kind;

  // "watch": every later snapshot goes to this caller, the current one first,
  // right after the answer.
  virtual CommandAnswer watch();
  // "show": brings the window to the front.
  virtual CommandAnswer show_window();
  // "attach": this caller becomes the agent's face of that kind ("tray").
  virtual CommandAnswer attach(std::string_view face);
  // "quit": ends the agent in order.
  virtual CommandAnswer quit_agent();
};

namespace commands {

// What a body that runs at once is given.
struct Call {
  App& app;
  Face& face;
};

}  // namespace commands

// Runs one command that came through `face`. `args` is the call's argument
// object (null counts as an empty object).
void dispatch(App& app, Face& face, std::string_view name, const nlohmann::json& args, Reply reply);

// Runs one command of the window.
void dispatch(App& app, std::string_view name, const nlohmann::json& args, Reply reply);

}  // namespace agent_app
