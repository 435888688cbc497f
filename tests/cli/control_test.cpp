// The control socket in-process: the single-instance lock, the runtime
// directory rules, and the JSON-lines server against hostile and broken
// clients (malformed, oversized, unknown, half-sent requests, silent and
// non-reading clients) while other clients keep being served.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/control/client.hpp"
#include "app/control/instance.hpp"
#include "app/control/server.hpp"
#include "app/control/unix_socket.hpp"
#include "app/platform/autostart.hpp"
#include "app/platform/paths.hpp"
#include "app/state/state.hpp"
#include "build_info.hpp"
#include "tests/cli/socket_agent.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using agent_app::ControlClient;
using agent_app::InstanceError;
using agent_app::SingleInstance;

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  // The old value is copied before anything is set, because the pointer from getenv may stop being
  // valid once the environment changes. A value of nullopt removes the variable, which is not the
  // same as setting it to an empty string.
  EnvVar(const char* name, const std::optional<std::string>& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again instead of being left empty. Nested
  // objects for one name must end in reverse order, since the inner one remembers the outer one's
  // value; block scope gives that order.
  ~EnvVar() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* m_name;
  std::optional<std::string> m_old;
};

// A raw client that sends exactly the bytes a test gives.
class RawClient {
 public:
  // The outcome of connect is stored, not asserted, so a test can check it itself. On a Unix
  // stream socket connect succeeds as soon as the kernel queues the connection, so connected()
  // does not show that the agent has accepted it.
  explicit RawClient(const fs::path& socket_path) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the size less one keep the path terminated. A longer path would be
    // cut short, so this client suits short socket paths only; the long-path test connects through
    // ControlClient.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(m_fd); }

  bool connected() const { return m_connected; }
  void send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that ends the whole test program. The ASSERT returns from this helper only, so the
    // calling test runs on.
    ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The next line, or nothing when the connection ends or `timeout` passes.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once, so bytes that trickle in without a newline cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the socket is read, because one recv can bring several
      // lines, such as the answer to "watch" and the first snapshot. What follows the first
      // newline stays for the next call.
      if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
        std::string l = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{m_fd, POLLIN, 0};
      // A timeout and an interrupted poll both go round again; the deadline check above is what
      // ends the loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      // Text received without its newline is not returned when the connection ends, so a cut-off
      // answer counts as no answer.
      if (n <= 0) return std::nullopt;
      m_buffer.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Whether the agent closed the connection within `timeout`.
  bool closed_by_agent(std::chrono::milliseconds timeout) {
    // Whatever arrives while waiting is read and thrown away, so call this only when no further
    // line is needed from the connection. False means that the whole timeout went by with the
    // connection open.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      // The end of the stream shows only after the queued bytes have been read, which is why the
      // loop keeps draining. A reset counts as closed too: Linux reports it when the other side
      // closes with unread data still waiting.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
  }

  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
  bool m_connected = false;
  std::string m_buffer;
};

// No line gives null and broken JSON gives a discarded value, both without an exception. Neither
// is an object, so a test's is_object() check catches a missing answer and a malformed one alike.
Json parse(const std::optional<std::string>& line) {
  if (!line) return Json();
  return Json::parse(*line, nullptr, false);
}

// Each test gets its own agent with tight limits, so that the limits are reached within
// milliseconds and a few kilobytes.
class ControlSocket : public ::testing::Test {
 protected:
  static agent_app::ControlLimits limits() {
    agent_app::ControlLimits limits;
    // The tests for silent clients allow 5 s for this to strike, and the test for a client that
    // has already made a request waits 900 ms, three times this limit, to show that it no longer
    // applies.
    limits.request_time = 300ms;
    // The number also appears in the expected error text "more than 1024 bytes", so the two must
    // change together.
    limits.max_request = 1024;
    limits.max_queued = 64 * 1024;
    return limits;
  }

  fs::path socket_path() const { return agent_app::control_socket_path(dir.path()); }

  // A well-behaved client gets the snapshot: the agent still serves.
  void expect_serving() {
    // A new connection is used each time, so this shows that the agent still accepts clients and
    // not merely that an old connection works. A failed ASSERT here leaves only this helper, but
    // the test is still marked as failed.
    RawClient other(socket_path());
    ASSERT_TRUE(other.connected());
    other.send(R"({"id":"probe","command":"get_state"})"
               "\n");
    Json answer = parse(other.line());
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["id"], "probe");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["result"]["version"], std::string(agent_core::build::version));
  }

  // The first argument answers "show" when no tray is attached. It always returns an error, and
  // the tests look for its text to see that the request got as far as this callback.
  test_support::SocketAgent agent{[] { return std::expected<void, std::string>(std::unexpect, "no window here"); },
                                  limits()};
  // These references point into agent and must stay declared after it, because members are
  // initialised in the order of their declaration.
  test_support::TempDir& dir = agent.dir;
  std::unique_ptr<agent_app::App>& app = agent.app;
};

TEST_F(ControlSocket, BadRequestsGetAnErrorLineAndTheConnectionStaysUsable) {
  struct Case {
    std::string bytes;
    std::string error_starts;
    const char* why;
  };
  // Where the expected text stops at the opening bracket, the rest of the message is left open.
  // The key given twice matters because a parser that lets the last value win would read "unpair"
  // there.
  const Case cases[] = {
      {"not json\n", "malformed request (", "not JSON at all"},
      {"{\"command\":\"get_state\"\n", "malformed request (", "cut-off object"},
      {"[1,2]\n", "malformed request (not a JSON object)", "an array"},
      {"\"get_state\"\n", "malformed request (not a JSON object)", "a bare string"},
      {"{}\n", "malformed request (command must be a string)", "no command"},
      {"{\"command\":7}\n", "malformed request (command must be a string)", "command of the wrong type"},
      {"{\"command\":\"get_state\",\"command\":\"unpair\"}\n", "malformed request (", "a key given twice"},
      {"{\"id\":{},\"command\":\"get_state\"}\n", "malformed request (id must be", "an id that is an object"},
      {"{\"command\":\"Get_State\"}\n", "unknown command: Get_State", "names are case-sensitive"},
      {"{\"command\":\"rm -rf\"}\n", "unknown command: rm -rf", "not a command"},
      {"{\"command\":\"pair\",\"args\":{}}\n", "invalid args for command pair: missing required key code",
       "a required argument missing"},
      {"{\"command\":\"set_autostart\",\"args\":{\"enabled\":\"yes\"}}\n",
       "invalid args for command set_autostart: key enabled must be a boolean", "wrong argument type"},
      {"{\"command\":\"get_state\",\"args\":[1]}\n", "invalid args for command get_state: arguments must be an object",
       "arguments not an object"},
      {std::string(2000, 'x') + "\n", "request too long (more than 1024 bytes)", "oversized line"},
      {"{\"command\":\"show\"}\n", "no window here", "show without a window"},
      {"{\"command\":\"\xff\xfe\"}\n", "malformed request (", "invalid UTF-8"},
  };
  // One connection serves all the cases in turn, so bytes or state left behind by one bad request
  // would spoil the good request after it.
  RawClient client(socket_path());
  ASSERT_TRUE(client.connected());
  for (const auto& c : cases) {
    client.send(c.bytes);
    Json answer = parse(client.line());
    ASSERT_TRUE(answer.is_object()) << c.why;
    EXPECT_EQ(answer["ok"], false) << c.why;
    ASSERT_TRUE(answer["error"].is_string()) << c.why;
    // Only the start is compared, and the full message is printed when it does not match.
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error_starts))
        << c.why << ": " << answer["error"].get<std::string>();
    // The same connection still answers a good request.
    client.send(R"({"id":42,"command":"get_state"})"
                "\n");
    Json good = parse(client.line());
    EXPECT_EQ(good["id"], 42) << c.why;
    EXPECT_EQ(good["ok"], true) << c.why;
  }
  expect_serving();
}

// The tray attaches as the agent's one tray: it gets the snapshots, and
// every "show" from another client as the event "show-window"; a second tray
// is refused while the first is connected, and takes its place once it has
// gone. Without a tray "show" falls back to the agent's own answer. "quit"
// reaches the agent.
TEST(ControlSocketFaces, OneTrayAttachesAndHearsShowRequestsAndQuitReachesTheAgent) {
  // Declared before the agent, so that it outlives the callback that refers to it, and atomic so
  // that the callback may run on another thread.
  std::atomic<int> quits = 0;
  test_support::SocketAgent agent{
      [] { return std::expected<void, std::string>(std::unexpect, "no window here"); }, {}, [&quits] { ++quits; }};
  const fs::path socket = agent_app::control_socket_path(agent.dir.path());
  // Each call opens its own connection, reads one line and closes again, so to the agent every
  // question comes from a new client and never from the tray.
  const auto ask = [&socket](const std::string& command, const Json& args = Json::object()) {
    RawClient client(socket);
    client.send(Json{{"id", 1}, {"command", command}, {"args", args}}.dump() + "\n");
    return parse(client.line());
  };

  EXPECT_EQ(ask("show")["error"], "no window here");
  auto tray = std::make_unique<RawClient>(socket);
  tray->send(R"({"id":1,"command":"attach","args":{"face":"tray"}})"
             "\n");
  // The order is part of the check: first the answer to "attach", then a snapshot without any
  // further request.
  const Json attached = parse(tray->line());
  EXPECT_EQ(attached["ok"], true) << attached;
  const Json state = parse(tray->line());
  EXPECT_EQ(state["event"], "agent-state") << "the tray gets the snapshots";
  EXPECT_EQ(state["state"]["version"], std::string(agent_core::build::version));

  EXPECT_EQ(ask("attach", {{"face", "tray"}})["error"], "a tray is already attached");
  // The tray's place is taken at this point, yet the expected error is about the face, so the name
  // of the face has to be judged before the question of whether a tray is attached.
  EXPECT_EQ(ask("attach", {{"face", "window"}})["error"], "unknown face: window");
  EXPECT_EQ(ask("attach")["error"], "invalid args for command attach: missing required key face");
  // Asking twice shows that the tray stays attached after its first event. The tray's next line
  // must be exactly the event, so a stray snapshot in between would fail the comparison as well.
  for (int i = 0; i < 2; ++i) {
    const Json shown = ask("show");
    EXPECT_EQ(shown["ok"], true) << shown;
    EXPECT_EQ(parse(tray->line()), Json({{"event", "show-window"}}));
  }

  EXPECT_EQ(ask("quit")["ok"], true);
  EXPECT_EQ(quits.load(), 1);

  // The tray goes (it crashed, say): "show" is the agent's own again, and a
  // new tray may attach.
  tray.reset();
  bool fell_back = false;
  // The agent notices the closed connection in its own time, so the question is repeated: up to
  // 500 tries with 10 ms between them, at least 5 s in all. While the agent still counts the tray
  // as attached, the answer has no matching error and the loop goes on.
  for (int i = 0; i < 500 && !fell_back; ++i) {
    fell_back = ask("show")["error"] == "no window here";
    if (!fell_back) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(fell_back) << "the agent still sends to a tray that has gone";
  RawClient second(socket);
  second.send(R"({"id":2,"command":"attach","args":{"face":"tray"}})"
              "\n");
  EXPECT_EQ(parse(second.line())["ok"], true);
}

// The first 800 bytes are within the limit of 1024 and the second 800 make 1600, so the refusal
// has to come while the line is still unfinished.
TEST_F(ControlSocket, AnOversizedLineSentInPiecesIsSkippedToItsEnd) {
  RawClient client(socket_path());
  client.send(std::string(800, 'a'));
  client.send(std::string(800, 'b'));
  Json refused = parse(client.line());
  EXPECT_EQ(refused["error"], "request too long (more than 1024 bytes)");
  // The rest of the long line, then a good request on the same connection:
  // the tail is not taken for a request of its own.
  client.send(std::string(3000, 'c') + "\n" +
              R"({"id":1,"command":"get_state"})"
              "\n");
  // The very next line must carry id 1. A second error for the 3000 bytes of tail would be read
  // here instead and fail the test.
  Json good = parse(client.line());
  EXPECT_EQ(good["id"], 1);
  EXPECT_EQ(good["ok"], true);
}

TEST_F(ControlSocket, ASilentOrHalfSentClientIsClosedAndOthersAreServedMeanwhile) {
  RawClient silent(socket_path());
  RawClient half(socket_path());
  // There is no newline, so the request is never complete, although some bytes did arrive.
  half.send(R"({"command":"get_st)");
  // Both stalled connections are still held here, so an agent that blocked on reading either of
  // them could not answer the probe.
  expect_serving();
  EXPECT_TRUE(silent.closed_by_agent(5s)) << "a client that sends nothing keeps its connection";
  EXPECT_TRUE(half.closed_by_agent(5s)) << "a client that never ends its line keeps its connection";
  expect_serving();
}

TEST_F(ControlSocket, AnIdleClientAfterARequestIsKept) {
  RawClient client(socket_path());
  client.send(R"({"command":"get_state"})"
              "\n");
  ASSERT_TRUE(parse(client.line()).is_object());
  // The limit of 300 ms covers the time until a request is complete; this client has sent one and
  // may then stay quiet. The check takes the full 900 ms when it passes.
  EXPECT_FALSE(client.closed_by_agent(900ms)) << "a client waiting after its request was cut off";
}

TEST_F(ControlSocket, WatchStreamsTheCurrentStateAndEveryLaterSnapshot) {
  RawClient watcher(socket_path());
  watcher.send(R"({"id":"w","command":"watch"})"
               "\n");
  // The answer to "watch" has a null result; the state itself follows as an event on a line of its
  // own, and later changes arrive in the same form.
  Json ack = parse(watcher.line());
  EXPECT_EQ(ack["id"], "w");
  EXPECT_EQ(ack["ok"], true);
  EXPECT_TRUE(ack["result"].is_null());
  Json first = parse(watcher.line());
  EXPECT_EQ(first["event"], "agent-state");
  EXPECT_EQ(first["state"]["update"]["state"], "idle");

  // No further request is sent by the watcher: the change from "idle" to "checking" must reach it
  // unasked, in the next line.
  agent_app::request_update_check(*app);
  Json next = parse(watcher.line());
  EXPECT_EQ(next["event"], "agent-state");
  EXPECT_EQ(next["state"]["update"]["state"], "checking");
}

TEST_F(ControlSocket, AWatcherThatNeverReadsIsDroppedWithoutHoldingUpTheAgent) {
  RawClient stuck(socket_path());
  // The smallest receive buffer, so the agent's queue is what fills up.
  int small = 1024;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stuck.send(R"({"command":"watch"})"
             "\n");
  // Each emit queues one snapshot for the watcher; far more than fits.
  for (int i = 0; i < 3000; ++i) agent_app::emit_state(*app);
  // The fixture lets 65536 bytes queue for one client. 3000 snapshots of only 22 bytes would make
  // 66000, not counting what the socket itself takes in. The probe must be answered despite that
  // backlog.
  expect_serving();
  // This is the first time the client reads: it drains what had reached the socket and then has to
  // meet the end of the stream.
  EXPECT_TRUE(stuck.closed_by_agent(5s)) << "a client that never reads was kept with an ever longer queue";
}

TEST_F(ControlSocket, TheClientReachesTheAgentAndLearnsItsProcess) {
  auto client = ControlClient::connect(dir.path(), {.patience = 2s});
  ASSERT_TRUE(client) << client.error().text;
  // The agent runs inside the test program, so its process id is the test's own.
  EXPECT_EQ(client->agent_pid(), ::getpid());
  ASSERT_TRUE(client->send({{"id", 5}, {"command", "get_state"}}));
  auto line = client->read_line(5s);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(Json::parse(*line)["id"], 5);
}

TEST_F(ControlSocket, ASecondInstanceInTheSameDirectoryFindsTheRunningAgent) {
  auto second = SingleInstance::take(dir.path(), {.patience = 2s});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, InstanceError::Kind::Running);
  EXPECT_EQ(second.error().running_pid, ::getpid());
  // The failed attempt must not have removed or replaced the running agent's socket.
  expect_serving();
}

TEST(ControlLimitsTest, ClientsOverTheCapAreToldAndClosedAndIdleOnesMakeRoomButWatchersStay) {
  agent_app::ControlLimits limits;
  // One watcher and three idle clients fill the four places exactly, so the next connection is the
  // one over the cap.
  limits.max_clients = 4;
  limits.idle_time = 400ms;
  test_support::SocketAgent agent(nullptr, limits);
  const fs::path path = agent_app::control_socket_path(agent.dir.path());

  RawClient watcher(path);
  watcher.send(R"({"id":"w","command":"watch"})"
               "\n");
  // Both lines are read now, so that the line read from the watcher at the end can only be a later
  // snapshot.
  ASSERT_EQ(parse(watcher.line())["id"], "w");
  ASSERT_EQ(parse(watcher.line())["event"], "agent-state");
  // The clients are held by pointer because copying a RawClient would copy its descriptor, and the
  // copy's destructor would close it under the other.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(path));
    idle.back()->send(R"({"id":1,"command":"get_state"})"
                      "\n");
    // Waiting for the answer makes sure the agent has taken this client in before the next
    // connects, so the count is exact when the cap is tested.
    ASSERT_EQ(parse(idle.back()->line())["ok"], true) << i;
  }

  // The cap is reached: one line says why, and the connection ends.
  RawClient over(path);
  // Connecting still works over the cap; the refusal comes as a line on the open connection.
  ASSERT_TRUE(over.connected());
  Json refused = parse(over.line(5s));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused.value("error", "").find("too many connections"), std::string::npos) << refused.dump();
  EXPECT_TRUE(over.closed_by_agent(5s));

  // Idle clients are closed after a while; the watcher is kept and still
  // receives every snapshot.
  for (auto& client : idle) EXPECT_TRUE(client->closed_by_agent(5s)) << "an idle client was kept";
  // The watcher has been as quiet as the idle clients, so only its subscription can explain that
  // it is still there to receive this.
  agent_app::emit_state(*agent.app);
  EXPECT_EQ(parse(watcher.line(5s))["event"], "agent-state") << "the watcher was closed as idle";

  RawClient fresh(path);
  fresh.send(R"({"id":2,"command":"get_state"})"
             "\n");
  EXPECT_EQ(parse(fresh.line())["ok"], true) << "no room after the idle clients went";
}

TEST(SingleInstanceTest, ALockHeldWithoutAnAnsweringSocketIsAFailureAfterPatienceNotAHandOver) {
  test_support::TempDir dir;
  auto first = SingleInstance::take(dir.path());
  ASSERT_TRUE(first);
  // The holder never serves its socket: it keeps the lock but does not
  // accept. Its backlog still takes connections, so close the listener.
  first->take_listener().reset();
  // The lock is held for as long as first lives, so the second attempt waits out its 300 ms for an
  // answer that never comes.
  auto second = SingleInstance::take(dir.path(), {.patience = 300ms});
  ASSERT_FALSE(second);
  // The kind must be Failed and not Running, since nobody answered. An agent that started without
  // any socket is a different case, reported as Running with answers set to false.
  EXPECT_EQ(second.error().kind, InstanceError::Kind::Failed);
  EXPECT_NE(second.error().text.find("does not answer"), std::string::npos) << second.error().text;
}

TEST(SingleInstanceTest, AReleasedOrCrashedAgentLeavesNothingThatBlocksTheNext) {
  test_support::TempDir dir;
  {
    // The guard ends with this block and gives up the lock; without that the next take would find
    // it held.
    auto first = SingleInstance::take(dir.path());
    ASSERT_TRUE(first);
  }
  // A socket file left by an agent that was killed.
  { std::ofstream(agent_app::control_socket_path(dir.path()).string()) << "stale"; }
  auto next = SingleInstance::take(dir.path(), {.patience = 1s});
  ASSERT_TRUE(next) << next.error().text;
  // Nothing accepts connections here. The listener held by next is enough, because the kernel
  // queues the connection and connect does not wait for an answer to a request.
  auto nobody = ControlClient::connect(dir.path(), {.patience = 300ms});
  EXPECT_TRUE(nobody) << "the new agent's socket should take connections";
}

TEST(ControlClientTest, NoAgentIsNotRunningAtOnce) {
  test_support::TempDir dir;
  // One clock covers both attempts. Each may wait 5 s, so a total below 2 s shows that neither
  // used up its patience, whether the directory is absent or holds only a stale file.
  const auto started = std::chrono::steady_clock::now();
  auto client = ControlClient::connect(dir.path() / "absent", {.patience = 5s});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, agent_app::ConnectError::Kind::NotRunning);
  { std::ofstream(agent_app::control_socket_path(dir.path()).string()) << "stale"; }
  client = ControlClient::connect(dir.path(), {.patience = 5s});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, agent_app::ConnectError::Kind::NotRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "nobody holds the lock: no reason to wait";
}

// Returns -1 when nobody connects in time or accept fails. Otherwise the caller owns the new
// descriptor and has to close it.
int accept_within(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(ControlClientTest, AFullBacklogIsWaitedOutNotTakenForAConnection) {
  test_support::TempDir dir;
  auto guard = SingleInstance::take(dir.path());
  ASSERT_TRUE(guard);
  // release() hands the descriptor over to the test, which closes it at the end.
  const int listener = guard->take_listener().release();
  // A busy agent: its backlog holds one waiting connection and is full, so a
  // non-blocking connect answers EAGAIN (the connection was not started).
  ASSERT_EQ(::listen(listener, 0), 0);
  // This connection takes the only place in the queue, so the client below cannot get in until it
  // has been accepted.
  RawClient waiting(agent_app::control_socket_path(dir.path()));
  ASSERT_TRUE(waiting.connected());
  // Written by the thread and read only after join, so it needs no lock.
  int first = -1;
  // The place in the queue becomes free after about 200 ms, well within the client's patience of 5
  // s, so a client that keeps trying gets through.
  std::thread agent([&] {
    std::this_thread::sleep_for(200ms);
    first = accept_within(listener, 5000);
  });
  auto client = ControlClient::connect(dir.path(), {.patience = 5s});
  // The join comes before the assertion: an ASSERT that returned with the thread still joinable
  // would end the program.
  agent.join();
  ASSERT_TRUE(client) << client.error().text;
  ASSERT_TRUE(client->send({{"command", "get_state"}}));
  // The agent really has this connection: the request arrives on it.
  const int second = accept_within(listener, 5000);
  ASSERT_GE(second, 0);
  char buffer[256] = {};
  pollfd p{second, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 5000), 0);
  // One byte less than the buffer is read, so the zeroed last byte ends the text for the string
  // made from it below.
  ASSERT_GT(::recv(second, buffer, sizeof buffer - 1, 0), 0);
  EXPECT_NE(std::string(buffer).find(R"("command":"get_state")"), std::string::npos) << buffer;
  ::close(first);
  ::close(second);
  ::close(listener);
}

// One user's environments: a home with its state directory, and a session
// runtime directory that only some of them see.
class UserEnvironments : public ::testing::Test {
 protected:
  fs::path state_dir() const { return home.path() / "state" / std::string(agent_core::build::app_id); }
  fs::path session_dir() const { return session.path() / std::string(agent_core::build::app_id); }

  // The directories come before the variables that name them. Members are destroyed in reverse, so
  // the environment is put back before the directories go. XDG_RUNTIME_DIR is not touched here; a
  // test that depends on it sets it itself.
  test_support::TempDir home;
  test_support::TempDir session;
  EnvVar home_var{"HOME", home.path().string()};
  EnvVar state_var{"XDG_STATE_HOME", (home.path() / "state").string()};
};

TEST_F(UserEnvironments, TheLockLivesInTheStateDirectoryAndTheSocketInTheSessionWhenThereIsOne) {
  EnvVar runtime("XDG_RUNTIME_DIR", session.path().string());
  auto places = agent_app::instance_places();
  ASSERT_TRUE(places) << places.error();
  EXPECT_EQ(places->lock_dir, state_dir());
  // The order of the list counts: the session directory is tried first and "run" in the state
  // directory is the fallback.
  EXPECT_EQ(places->socket_dirs, (std::vector<fs::path>{session_dir(), state_dir() / "run"}));
  {
    // Hides the outer value for this block only; take() below runs with the session directory
    // visible again.
    EnvVar none("XDG_RUNTIME_DIR", std::nullopt);
    auto without = agent_app::instance_places();
    ASSERT_TRUE(without) << without.error();
    EXPECT_EQ(without->lock_dir, state_dir()) << "the lock must not move with XDG_RUNTIME_DIR";
    EXPECT_EQ(without->socket_dirs, std::vector<fs::path>{state_dir() / "run"});
  }
  auto guard = SingleInstance::take();
  ASSERT_TRUE(guard) << guard.error().text;
  EXPECT_EQ(guard->socket_path(), session_dir() / "control.socket");
  for (const fs::path& p : {state_dir(), session_dir()}) {
    struct stat st {};
    // stat runs after take(), which has to create both directories. The mask leaves just the
    // permission bits, without the file type.
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

// The agent started in one environment is found from the other, both ways:
// a second agent refuses to start, and a client reaches the first.
TEST_F(UserEnvironments, OneAgentIsFoundWithAndWithoutXdgRuntimeDir) {
  for (const bool first_has_session : {true, false}) {
    SCOPED_TRACE(first_has_session ? "first with XDG_RUNTIME_DIR" : "first without XDG_RUNTIME_DIR");
    // Optional, so that the agent outlives the block in which its environment is set and can be
    // ended by hand before the last check.
    std::optional<SingleInstance> first;
    {
      // Ends with the block, which restores the variable before other sets the opposite
      // environment. The optional lets either value be chosen at run time.
      std::optional<EnvVar> runtime;
      if (first_has_session) {
        runtime.emplace("XDG_RUNTIME_DIR", session.path().string());
      } else {
        runtime.emplace("XDG_RUNTIME_DIR", std::nullopt);
      }
      auto taken = SingleInstance::take();
      ASSERT_TRUE(taken) << taken.error().text;
      first.emplace(std::move(*taken));
    }
    EXPECT_EQ(first->socket_path().parent_path(), first_has_session ? session_dir() : state_dir() / "run");
    std::optional<EnvVar> other;
    if (first_has_session) {
      other.emplace("XDG_RUNTIME_DIR", std::nullopt);
    } else {
      other.emplace("XDG_RUNTIME_DIR", session.path().string());
    }
    // The empty path makes take() work out the places from the environment, as the call without
    // arguments does; it is given only to reach the options.
    auto second = SingleInstance::take(fs::path(), {.patience = 2s});
    ASSERT_FALSE(second) << "a second agent started beside the first";
    EXPECT_EQ(second.error().kind, InstanceError::Kind::Running) << second.error().text;
    EXPECT_EQ(second.error().running_pid, ::getpid());
    // Running alone says that the lock is held; answers adds that the agent was reached over its
    // socket, here from the opposite environment.
    EXPECT_TRUE(second.error().answers);
    auto client = ControlClient::connect({}, {.patience = 2s});
    ASSERT_TRUE(client) << client.error().text;
    EXPECT_EQ(client->agent_pid(), ::getpid());
    first.reset();
    // Gone with the agent: the next client hears at once that none runs.
    auto after = ControlClient::connect({}, {.patience = 2s});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, agent_app::ConnectError::Kind::NotRunning);
  }
}

TEST_F(UserEnvironments, ASocketPathPastTheAddressLimitStillListensAndIsReached) {
  // The directory alone reaches 150 characters, while sun_path holds 108 bytes on Linux, so the
  // full path cannot fit in a socket address.
  fs::path deep = session.path();
  while (deep.native().size() < 150) deep /= "a-rather-long-folder-name";
  fs::create_directories(deep);
  EnvVar runtime("XDG_RUNTIME_DIR", deep.string());
  auto guard = SingleInstance::take();
  ASSERT_TRUE(guard) << guard.error().text;
  EXPECT_EQ(guard->socket_path(), deep / std::string(agent_core::build::app_id) / "control.socket");
  EXPECT_GT(guard->socket_path().native().size(), sizeof(sockaddr_un::sun_path));
  // The socket must exist under its full name, not under one cut to the length of the address.
  EXPECT_TRUE(fs::is_socket(guard->socket_path()));
  auto client = ControlClient::connect({}, {.patience = 2s});
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ(client->agent_pid(), ::getpid());
}

TEST_F(UserEnvironments, NoPlaceForTheSocketStillRunsTheAgentAndSaysTheCommandLineIsMissing) {
  // The session's folder is a link planted by someone, and the fallback
  // folder's name is taken by a file.
  fs::create_directories(state_dir());
  // A plain file with the fallback folder's name keeps that folder from being made. The temporary
  // stream is closed at the end of the statement.
  std::ofstream(state_dir() / "run") << "in the way";
  fs::create_directory(session.path() / "elsewhere");
  fs::create_directory_symlink(session.path() / "elsewhere", session_dir());
  EnvVar runtime("XDG_RUNTIME_DIR", session.path().string());
  auto guard = SingleInstance::take();
  ASSERT_TRUE(guard) << guard.error().text;
  // take() still succeeds: the lock is what makes an agent the only one, and an empty path
  // together with a reason stands for the missing socket.
  EXPECT_TRUE(guard->socket_path().empty());
  EXPECT_NE(guard->no_socket_reason().find("is not a directory of this user"), std::string::npos)
      << guard->no_socket_reason();
  EXPECT_TRUE(fs::is_empty(session.path() / "elsewhere")) << "a socket was made through the planted link";

  auto second = SingleInstance::take(fs::path(), {.patience = 300ms});
  ASSERT_FALSE(second) << "the lock alone must keep a second agent out";
  EXPECT_EQ(second.error().kind, InstanceError::Kind::Running) << second.error().text;
  EXPECT_FALSE(second.error().answers);
  auto client = ControlClient::connect({}, {.patience = 300ms});
  ASSERT_FALSE(client);
  // Not NotRunning: an agent does hold the lock, so the client has to say that it cannot be
  // reached instead of claiming there is none.
  EXPECT_EQ(client.error().kind, agent_app::ConnectError::Kind::Failed);
  EXPECT_NE(client.error().text.find("without its command line"), std::string::npos) << client.error().text;
}

TEST_F(UserEnvironments, ARecordLeftByAKilledAgentIsNotTakenForARunningOne) {
  fs::create_directories(state_dir());
  // A process id that does not run, and a socket nobody listens on.
  ASSERT_TRUE(agent_app::write_socket_record(agent_app::socket_record_path(state_dir()),
                                             {999999, state_dir() / "gone.socket"}));
  // The record alone must not count as proof of an agent; nobody holds the lock, so the answer is
  // NotRunning.
  auto client = ControlClient::connect({}, {.patience = 2s});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, agent_app::ConnectError::Kind::NotRunning);
  auto guard = SingleInstance::take(fs::path(), {.patience = 1s});
  ASSERT_TRUE(guard) << guard.error().text;
  // Taking the lock must have replaced the stale record with this process and its real socket.
  auto record = agent_app::read_socket_record(agent_app::socket_record_path(state_dir()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, ::getpid());
  EXPECT_EQ(record->socket, guard->socket_path());
  struct stat st {};
  ASSERT_EQ(::stat(agent_app::socket_record_path(state_dir()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Released by hand, so that the removal of the record can be checked while the test is still
  // running.
  guard.value().release();
  EXPECT_FALSE(fs::exists(agent_app::socket_record_path(state_dir()))) << "the record outlived its agent";
}

TEST_F(UserEnvironments, AnAgentWhoseRecordCouldNotBeWrittenIsStillFoundWhereItWouldBe) {
  EnvVar runtime("XDG_RUNTIME_DIR", session.path().string());
  auto guard = SingleInstance::take();
  ASSERT_TRUE(guard) << guard.error().text;
  // As on a full disk at its start.
  fs::remove(agent_app::socket_record_path(state_dir()));
  // Without the record, the client has to try the places that the environment gives. It works here
  // because agent and client see the same XDG_RUNTIME_DIR.
  auto client = ControlClient::connect({}, {.patience = 2s});
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ(client->agent_pid(), ::getpid());
  auto second = SingleInstance::take(fs::path(), {.patience = 2s});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, InstanceError::Kind::Running) << second.error().text;
}

TEST(PrivateDirTest, DirectoriesAreMadePrivateUnderALooseUmaskAndForeignOnesAreRefused) {
  test_support::TempDir dir;
  // With a mask of 0 no permission bits are taken away, so private modes can only come from the
  // function itself. The mask belongs to the whole process and is restored before the first
  // assertion, so a failure cannot leave it loose for later tests.
  const mode_t old_umask = ::umask(0);
  const fs::path deep = dir.path() / "a" / "b" / "c";
  auto made = agent_app::make_own_private_dir(deep);
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error();
  // The parents made along the way must be private too, not only the last directory.
  for (const fs::path& p : {dir.path() / "a", dir.path() / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // One of ours made loose by hand is made private again.
  ::chmod(deep.c_str(), 0777);
  ASSERT_TRUE(agent_app::make_own_private_dir(deep));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A symlink in place of the directory is never followed.
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
  EXPECT_FALSE(agent_app::make_own_private_dir(dir.path() / "link"));
}

TEST(AutostartEntryTest, WrittenPrivatelyUnderALooseUmaskThroughAnUnguessableTemporaryFile) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "config" / "autostart";
  const fs::path entry = folder / "app.desktop";
  // Only the parent is made here, so the autostart folder itself has to come from
  // write_autostart_entry, under the loose mask.
  fs::create_directories(folder.parent_path());
  const mode_t old_umask = ::umask(0);
  auto written = agent_app::write_autostart_entry(entry, "/opt/crateblossom/bin/crateblossom-print");
  ::umask(old_umask);
  ASSERT_TRUE(written) << written.error();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the autostart folder was made with the loose umask";
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // The entry is readable by others, unlike its folder, whose mode of 0700 keeps them out.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the entry is left: no temporary file beside it.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"app.desktop"});
  auto enabled = agent_app::autostart_entry_enabled_at(entry);
  // The first check is that the state could be read at all, the second that the entry is enabled.
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(*enabled);
  // A link planted at a temporary name that can be guessed (the entry's name
  // with ".tmp") is neither written through nor used.
  std::ofstream(dir.path() / "victim") << "untouched";
  fs::create_symlink(dir.path() / "victim", folder / "app.desktop.tmp");
  // The entry already exists from the first write, so this also covers replacing one.
  ASSERT_TRUE(agent_app::write_autostart_entry(entry, "/usr/bin/crateblossom-print"));
  // symlink_status looks at the entry itself, where a plain status call would follow a link and
  // report its target as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry))) << "the entry was replaced by the planted link";
  std::ifstream victim(dir.path() / "victim");
  std::string text((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "untouched") << "the entry was written through a planted link";
}

}  // namespace
