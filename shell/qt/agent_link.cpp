/*
 * Carries commands to the agent and hands each answer to the callback waiting for it. request()
 * sends a line under a fresh id and parks the callback in m_open; read_ready() splits received
 * bytes into lines, emits events and matches answers by id. Once lose() has set m_lost, requests
 * fail without touching the socket.
 */
#include "shell/qt/agent_link.hpp"

#include <sys/socket.h>

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <utility>
#include <variant>

namespace cb_shell {

namespace control = agent_app::control;

std::expected<std::unique_ptr<AgentLink>, std::string> AgentLink::connect() {
  auto client = agent_app::ControlClient::connect();
  if (!client) return std::unexpected(client.error().text);
  return std::unique_ptr<AgentLink>(new AgentLink(std::move(*client)));
}

AgentLink::AgentLink(agent_app::ControlClient client) : m_client(std::move(client)) {
  m_notifier = new QSocketNotifier(m_client.fd(), QSocketNotifier::Read, this);
  QObject::connect(m_notifier, &QSocketNotifier::activated, this, [this] { read_ready(); });
}

void AgentLink::answer_later(Answered answered, agent_app::CommandAnswer answer) {
  // The zero timer runs the callback from the event loop, after the caller has returned; with this
  // as context, it is dropped if the link is destroyed first.
  QTimer::singleShot(0, this, [answered = std::move(answered), answer = std::move(answer)] { answered(answer); });
}

void AgentLink::request(std::string_view command, const nlohmann::json& args, Answered answered) {
  if (m_lost) {
    answer_later(std::move(answered), std::unexpected(std::string("the agent closed the connection")));
    return;
  }
  const int id = m_next_id++;
  if (auto sent = m_client.send_line(control::request_line(id, command, args)); !sent) {
    answer_later(std::move(answered), std::unexpected(sent.error()));
    return;
  }
  // Storing after sending loses no answer, because answers are read only from the event loop on
  // this same thread.
  m_open.emplace(id, std::move(answered));
}

void AgentLink::read_ready() {
  char buffer[16384];
  const ssize_t n = ::recv(m_client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    lose("the agent closed the connection");
    return;
  }
  m_lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  while (auto line = m_lines.next()) {
    auto incoming = control::read_incoming(line->text);
    if (!incoming) continue;
    if (const auto* event = std::get_if<control::Event>(&*incoming)) {
      Q_EMIT this->event(QString::fromStdString(event->name), QString::fromStdString(event->state));
      continue;
    }
    auto& answer = std::get<control::Answer>(*incoming);
    if (!answer.id.is_number_integer()) continue;
    auto open = m_open.find(answer.id.get<int>());
    if (open == m_open.end()) continue;
    // Taken out of the map before the call, since the callback may call request() and change
    // m_open.
    Answered answered = std::move(open->second);
    m_open.erase(open);
    answered(std::move(answer.answer));
  }
}

void AgentLink::lose(const std::string& why) {
  if (m_lost) return;
  m_lost = true;
  // A closed socket stays readable, so an enabled notifier would keep firing.
  m_notifier->setEnabled(false);
  auto open = std::exchange(m_open, {});
  for (auto& [id, answered] : open) answer_later(std::move(answered), std::unexpected(why));
  Q_EMIT closed();
}

}  // namespace cb_shell
