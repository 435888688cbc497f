#pragma once

// The control socket's protocol, spoken by the agent's server and every face:
// the command line, the tray, the window and a later launch from the desktop.
//
// Newline-delimited JSON. A request is one object on one line:
//   {"id": 7, "command": "pair", "args": {"code": "123456"}}
// "id" is optional and echoed back verbatim; "args" is optional. "command" is
// a command of the table (app/commands/table.hpp) that the socket offers:
// the window's commands, answered exactly as the window's call is, and
//   "watch"  answers null, then streams every "agent-state" snapshot,
//            starting with the current one, until the client leaves;
//   "show"   asks the attached tray to show the window (an agent without a
//            tray answers an error: the caller may start one);
//   "attach" {"face": "tray"} makes this connection the agent's tray: it
//            answers null, then streams snapshots as "watch" does, and the
//            event "show-window" whenever the window is asked for. One tray
//            at a time; a second one is refused;
//   "quit"   ends the agent as SIGTERM does (after the job in hand).
// Each answer is one line:
//   {"id": 7, "ok": true, "result": <JSON>}   or   {"id": 7, "ok": false, "error": "<text>"}
// and each streamed snapshot:
//   {"event": "agent-state", "state": <snapshot>}
// and each request to a face, without a state:
//   {"event": "show-window"}
// A malformed, oversized or unknown request gets an error answer and the
// connection stays usable. Answers of task commands may come in another order
// than their requests; "id" tells them apart.

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/commands/answer.hpp"

namespace agent_app::control {

// ---------------------------------------------------------------------------
// Framing

// Cuts a byte stream into lines. A line longer than `limit` bytes (without
// its newline) is reported once, as soon as it passes the limit, and the rest
// of it is skipped up to its newline.
class LineSplitter {
 public:
  struct Line {
    std::string text;  // without the newline
    bool too_long = false;
  };

  explicit LineSplitter(std::size_t limit) : m_limit(limit) {}

  void feed(std::string_view bytes);
  // The next complete line (or too-long report), in the order they came.
  std::optional<Line> next();
  // Bytes of an unfinished line are held or being skipped.
  bool partial() const { return !m_pending.empty() || m_skipping; }
  std::size_t limit() const { return m_limit; }

 private:
  std::size_t m_limit;
  std::string m_pending;
  bool m_skipping = false;
  std::deque<Line> m_ready;
};

// ---------------------------------------------------------------------------
// The agent's side

struct Request {
  std::string id = "null";  // as written by the client (JSON text)
  std::string command;
  nlohmann::json args;  // null when absent
};

// A request line that cannot run: the id to answer under and why.
struct Refusal {
  std::string id = "null";
  std::string error;
};

std::expected<Request, Refusal> read_request(std::string_view line);

std::string answer_line(std::string_view id, const CommandAnswer& answer);
std::string refusal_line(const Refusal& refusal);
std::string too_long_line(std::size_t limit);
std::string event_line(std::string_view snapshot_json);
// An event for a face that carries no state ("show-window").
std::string face_event_line(std::string_view name);

// ---------------------------------------------------------------------------
// The client's side

std::string request_line(int id, std::string_view command, const nlohmann::json& args);

// One line from the agent: the answer to a request, or a streamed event.
struct Answer {
  nlohmann::ordered_json id;
  CommandAnswer answer;  // a result keeps the agent's text (and key order)
};
struct Event {
  std::string name;   // "agent-state", "show-window"
  std::string state;  // the snapshot's JSON text; empty for an event without one
};
using Incoming = std::variant<Answer, Event>;

std::expected<Incoming, std::string> read_incoming(std::string_view line);

}  // namespace agent_app::control
