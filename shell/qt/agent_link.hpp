#pragma once

// A face's connection to the agent, on Qt's event loop: requests go out as
// lines of the control protocol (app/control/protocol.hpp), answers come
// back to the callback of their request, and events (snapshots, "show-window")
// as a signal. Everything runs on the main thread.

#include <QObject>
#include <QString>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/answer.hpp"
#include "app/control/client.hpp"
#include "app/control/protocol.hpp"

class QSocketNotifier;

namespace cb_shell {

class AgentLink : public QObject {
  Q_OBJECT
 public:
  // Connects to this user's agent, waiting while one is starting.
  static std::expected<std::unique_ptr<AgentLink>, std::string> connect();

  // Told the answer once, on the main thread, always after request() has
  // returned. A lost connection answers every request still open with an error.
  using Answered = std::function<void(agent_app::CommandAnswer)>;
  void request(std::string_view command, const nlohmann::json& args, Answered answered);

 Q_SIGNALS:
  // An event from the agent: "agent-state" with its snapshot, or an event
  // for a face ("show-window") with an empty state.
  void event(const QString& name, const QString& state);
  // The agent closed the connection (it ended, or restarts).
  void closed();

 private:
  explicit AgentLink(agent_app::ControlClient client);
  void read_ready();
  void lose(const std::string& why);
  void answer_later(Answered answered, agent_app::CommandAnswer answer);

  agent_app::ControlClient m_client;
  QSocketNotifier* m_notifier = nullptr;
  agent_app::control::LineSplitter m_lines{std::string::npos};
  int m_next_id = 1;
  std::map<int, Answered> m_open;
  bool m_lost = false;
};

}  // namespace cb_shell
