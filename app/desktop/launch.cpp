#include "app/desktop/launch.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <variant>

#include "app/control/client.hpp"
#include "app/control/instance.hpp"
#include "app/control/protocol.hpp"
#include "app/control/server.hpp"
#include "app/desktop/faces.hpp"
#include "app/headless/run.hpp"
#include "core/log.hpp"

namespace agent_app {

namespace {

// How long a launch waits for the running agent to answer "show".
constexpr auto show_answer_time = std::chrono::seconds(5);

// The running agent has no tray (it runs as the user service, or its tray is
// being started again): a tray started from this launch, with this launch's
// display, attaches to it and shows the window. It outlives this launch.
int attach_tray() {
  auto program = face_program();
  if (!program) {
    (void)std::fprintf(stderr,
                       "Crateblossom Print is already running for this user, without a window: %s. See it with "
                       "\"crateblossom-print status\".\n",
                       program.error().c_str());
    return 1;
  }
  if (auto started = start_detached_face(*program, {"--tray", "--show"}); !started) {
    (void)std::fprintf(stderr, "error while running Crateblossom Print: %s\n", started.error().c_str());
    return 1;
  }
  return 0;
}

// Another agent of this user runs: ask it to show its window and end.
int hand_over() {
  auto running = ControlClient::connect();
  if (!running) {
    (void)std::fprintf(stderr, "error while running Crateblossom Print: %s\n", running.error().text.c_str());
    return 1;
  }
  if (running->send_line(control::request_line(1, "show", nlohmann::json::object()))) {
    auto line = running->read_line(show_answer_time);
    std::expected<control::Incoming, std::string> incoming = std::unexpected(std::string());
    if (line) incoming = control::read_incoming(*line);
    if (const auto* answer = incoming ? std::get_if<control::Answer>(&*incoming) : nullptr) {
      if (answer->answer) return 0;
      if (answer->answer.error() == no_tray_error) return attach_tray();
      (void)std::fprintf(stderr,
                         "Crateblossom Print is already running for this user, but %s. See it with "
                         "\"crateblossom-print status\".\n",
                         answer->answer.error().c_str());
      return 1;
    }
  }
  // The agent has the request; whether it answers in time or not, this launch
  // ends: there must never be two agents.
  agent_core::logger(agent_core::log_app)->warn("the running agent took the launch but did not answer");
  return 0;
}

}  // namespace

bool hidden_start(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hidden") == 0) return true;
  }
  return false;
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

int run_desktop(int argc, char** argv) {
  agent_core::init_logging();
  if (!has_display()) {
    (void)std::fprintf(stderr,
                       "error while running Crateblossom Print: no display to show its window on (neither DISPLAY "
                       "nor WAYLAND_DISPLAY is set); start it with --headless to run without one\n");
    return 1;
  }
  // Before any thread starts, so that only the agent's wait takes them.
  block_stop_signals();
  // One agent per user, whether it has a window or not.
  auto instance = SingleInstance::take();
  if (!instance) {
    if (instance.error().kind == InstanceError::Kind::Running && instance.error().answers) return hand_over();
    if (instance.error().kind == InstanceError::Kind::Running) {
      (void)std::fprintf(stderr, "%s; not starting a second one.\n", instance.error().text.c_str());
    } else {
      (void)std::fprintf(stderr, "error while running Crateblossom Print: %s\n", instance.error().text.c_str());
    }
    return 1;
  }
  return run_agent(argc, argv, std::move(*instance), AgentMode{.desktop = true, .hidden = hidden_start(argc, argv)});
}

}  // namespace agent_app
