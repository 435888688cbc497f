/*
 * Turns the bytes of a control connection into lines, lines into requests, and answers and events
 * back into one-line JSON, for the agent and for its clients. On the agent's side, received bytes
 * go through feed(), complete lines come out of next() and read_request parses each one. A
 * request's id is kept as JSON text, so answer_line can paste it back unparsed. Only the splitter
 * keeps state between calls.
 */
#include "app/control/protocol.hpp"

#include <utility>

#include "core/json_read.hpp"

namespace agent_app::control {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Compact JSON text; bytes that are not UTF-8 become U+FFFD rather than fail.
template <class J>
std::string text_of(const J& value) {
  // An indent of -1 adds no line breaks, and newlines inside strings are escaped, so the text
  // cannot break the framing.
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

Refusal malformed(std::string id, const std::string& why) {
  return Refusal{std::move(id), "malformed request (" + why + ")"};
}

}  // namespace

// ---------------------------------------------------------------------------
// Framing

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    // Without a newline `nl` is npos, and the part is all that is left.
    const std::string_view part = bytes.substr(0, nl);
    if (m_skipping) {
      if (nl == std::string_view::npos) return;
      m_skipping = false;
    } else if (m_pending.size() + part.size() > m_limit) {
      // With a limit of 10, 8 bytes held and a part of 3 make 11 and are refused; exactly 10 pass.
      m_pending.clear();
      m_ready.push_back(Line{{}, true});
      // Skip only while the newline is still to come; otherwise the next line would be swallowed.
      if (nl == std::string_view::npos) {
        m_skipping = true;
        return;
      }
    } else {
      m_pending.append(part);
      if (nl == std::string_view::npos) return;
      m_ready.push_back(Line{std::exchange(m_pending, std::string()), false});
    }
    // Every branch without a newline has returned; npos + 1 would wrap to 0 and loop forever.
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<LineSplitter::Line> LineSplitter::next() {
  if (m_ready.empty()) return std::nullopt;
  Line line = std::move(m_ready.front());
  m_ready.pop_front();
  return line;
}

// ---------------------------------------------------------------------------
// The agent's side

std::expected<Request, Refusal> read_request(std::string_view line) {
  auto parsed = agent_core::json::parse_strict(line);
  if (!parsed) return std::unexpected(malformed("null", parsed.error()));
  const Json& request = *parsed;
  if (!request.is_object()) return std::unexpected(malformed("null", "not a JSON object"));

  Request out;
  // Read before the command, so that a refusal for a bad command can carry the client's id.
  if (auto it = request.find("id"); it != request.end()) {
    if (!it->is_string() && !it->is_number() && !it->is_null()) {
      return std::unexpected(malformed("null", "id must be a string, a number or null"));
    }
    // A string keeps its quotes: 7 becomes 7, "a" becomes "a" with them.
    out.id = text_of(*it);
  }
  auto command = request.find("command");
  if (command == request.end() || !command->is_string()) {
    return std::unexpected(malformed(out.id, "command must be a string"));
  }
  out.command = command->get<std::string>();
  if (auto it = request.find("args"); it != request.end()) out.args = *it;
  return out;
}

std::string answer_line(std::string_view id, const CommandAnswer& answer) {
  std::string line = R"({"id":)";
  // Pasted unescaped, as is the result below: both must already be JSON without a raw newline.
  line += id;
  if (answer) {
    line += R"(,"ok":true,"result":)";
    line += answer->text;
  } else {
    line += R"(,"ok":false,"error":)";
    // Plain text, so it is encoded as a JSON string here.
    line += text_of(Json(answer.error()));
  }
  line += "}\n";
  return line;
}

std::string refusal_line(const Refusal& refusal) { return answer_line(refusal.id, std::unexpected(refusal.error)); }

std::string too_long_line(std::size_t limit) {
  // The splitter drops the text of such a line, so its id is unknown.
  return refusal_line(Refusal{"null", "request too long (more than " + std::to_string(limit) + " bytes)"});
}

std::string event_line(std::string_view snapshot_json) {
  std::string line = R"({"event":"agent-state","state":)";
  line += snapshot_json;
  line += "}\n";
  return line;
}

std::string face_event_line(std::string_view name) {
  const Json event = {{"event", std::string(name)}};
  return text_of(event) + "\n";
}

// ---------------------------------------------------------------------------
// The client's side

std::string request_line(int id, std::string_view command, const nlohmann::json& args) {
  const Json request = {{"id", id}, {"command", std::string(command)}, {"args", args}};
  return text_of(request) + "\n";
}

std::expected<Incoming, std::string> read_incoming(std::string_view line) {
  const std::string unreadable = "the agent sent an unreadable answer";
  // The ordered type keeps the agent's key order when the result or state is written out again.
  const OJson parsed = OJson::parse(line, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(unreadable);
  // Checked first: a line with "event" is an event even if it also has an id.
  if (auto event = parsed.find("event"); event != parsed.end()) {
    if (!event->is_string()) return std::unexpected(unreadable);
    auto state = parsed.find("state");
    return Event{event->get<std::string>(), state == parsed.end() ? std::string() : text_of(*state)};
  }
  auto id = parsed.find("id");
  if (id == parsed.end()) return std::unexpected(unreadable);
  auto ok = parsed.find("ok");
  // Anything but a boolean true, even a missing "ok", counts as a failure.
  if (ok != parsed.end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = parsed.find("result");
    return Answer{*id, JsonText{result != parsed.end() ? text_of(*result) : std::string("null")}};
  }
  auto error = parsed.find("error");
  return Answer{*id, std::unexpected(error != parsed.end() && error->is_string() ? error->get<std::string>()
                                                                                 : std::string("the agent refused"))};
}

}  // namespace agent_app::control
