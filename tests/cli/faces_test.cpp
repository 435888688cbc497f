// One command, three faces: a call through the window's dispatcher, the same
// request on the control socket and the command line's words for it (read by
// the command line's own parser and sent by its own connection) get the same
// answer, byte for byte. All three are made from one command table; this
// guards the seams between them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli/connection.hpp"
#include "app/cli/invocation.hpp"
#include "app/commands/dispatch.hpp"
#include "app/control/client.hpp"
#include "app/control/protocol.hpp"
#include "tests/cli/socket_agent.hpp"
#include "tests/support/cups_spooler.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using agent_app::CommandAnswer;

class Faces : public ::testing::Test {
 protected:
  void SetUp() override {
    spooler.add_raw_queue("Label");
    spooler.set_default("Label");
  }

  CommandAnswer through_dispatch(const std::string& command, const Json& args) {
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    agent_app::dispatch(*app, command, args, [answer](CommandAnswer a) { answer->set_value(std::move(a)); });
    auto future = answer->get_future();
    if (future.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("<no answer>"));
    return future.get();
  }

  CommandAnswer through_socket(const std::string& command, const Json& args) {
    auto client = agent_app::ControlClient::connect(dir);
    if (!client) return std::unexpected("<cannot connect: " + client.error().text + ">");
    if (!client->send_line(agent_app::control::request_line(9, command, args))) {
      return std::unexpected(std::string("<cannot send>"));
    }
    auto line = client->read_line(30s);
    if (!line) return std::unexpected("<no answer: " + line.error() + ">");
    auto incoming = agent_app::control::read_incoming(*line);
    const auto* answer = incoming ? std::get_if<agent_app::control::Answer>(&*incoming) : nullptr;
    if (answer == nullptr || answer->id != 9) return std::unexpected("<not an answer: " + *line + ">");
    return answer->answer;
  }

  // The command line reads its words into a command and its arguments, and
  // its connection sends them.
  std::optional<std::pair<std::string, CommandAnswer>> through_command_line(const std::vector<std::string>& words) {
    auto call = agent_app::cli::read_command_line(words);
    if (!call) {
      ADD_FAILURE() << "the command line refused " << words[0] << ": " << call.error().text;
      return std::nullopt;
    }
    call->agent_dir = dir;
    auto connection = agent_app::cli::AgentConnection::open(*call);
    if (!connection) {
      ADD_FAILURE() << connection.error().text;
      return std::nullopt;
    }
    auto answer = connection->call(call->row->name, call->args);
    const std::string command(call->row->name);
    if (!answer) return std::pair(command, CommandAnswer(std::unexpected(answer.error().text)));
    return std::pair(command, CommandAnswer(*answer));
  }

  // The agent reaches it through CUPS_SERVER.
  test_support::CupsSpooler spooler;
  test_support::SocketAgent agent;
  const std::filesystem::path& dir = agent.dir.path();
  std::unique_ptr<agent_app::App>& app = agent.app;
};

TEST_F(Faces, ACommandGetsTheSameAnswerThroughEveryFace) {
  struct Case {
    std::string command;
    Json args;
    std::vector<std::string> words;  // empty: the command line does not spell it
    bool ok;
  };
  const Case cases[] = {
      {"get_state", Json::object(), {"status"}, true},
      // Answers the state it leaves ("checking"), the same on every call.
      {"check_for_updates", Json::object(), {"update"}, true},
      // A printer named goes through; none named, the spooler's default prints.
      {"test_print", {{"printer", "Nowhere"}}, {"test-page", "--printer", "Nowhere"}, false},
      {"test_print", {{"printer", nullptr}}, {"test-page"}, true},
      // Nobody listens there: the store client's own failure text (which
      // would be another one for the default API base).
      {"pair",
       {{"code", "123456"}, {"apiBase", "http://127.0.0.1:1"}},
       {"pair", "--code", "123456", "--server", "http://127.0.0.1:1"},
       false},
      {"unpair", {{"deviceId", "nobody"}}, {}, true},
      {"pair_via_browser", {{"shop", "not a shop!"}}, {}, false},
      {"set_autostart", {{"enabled", "yes"}}, {}, false},
      {"open_pairing_url", nullptr, {}, false},
      {"no_such_command", Json::object(), {}, false},
  };
  // The store client's failure text says how long connecting took ("after
  // 0 ms"), which differs from one try to the next on a slow machine.
  const auto timeless = [](CommandAnswer answer) {
    if (!answer)
      answer = std::unexpected(std::regex_replace(answer.error(), std::regex("after [0-9]+ ms"), "after N ms"));
    return answer;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const CommandAnswer window = timeless(through_dispatch(c.command, c.args));
    EXPECT_EQ(window.has_value(), c.ok) << (window ? window->text : window.error());
    EXPECT_EQ(timeless(through_socket(c.command, c.args)), window);
    if (c.words.empty()) continue;
    auto typed = through_command_line(c.words);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->first, c.command) << "the words name another command";
    EXPECT_EQ(timeless(typed->second), window);
  }
  // Each face printed its test page on the default queue.
  EXPECT_EQ(spooler.wait_for_jobs("Label", 3).size(), 3u);
}

}  // namespace
