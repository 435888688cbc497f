#include "app/desktop/faces.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "app/platform/program.hpp"
#include "core/backoff.hpp"
#include "core/log.hpp"

#include <boost/asio/io_context.hpp>

namespace agent_app {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> face_program() {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  fs::path program = exe->parent_path() / face_program_name;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
    return std::unexpected("the desktop part (" + std::string(face_program_name) + ") is not installed beside " +
                           exe->string());
  }
  return program;
}

namespace {

agent_core::SpawnOptions face_options(const fs::path& program, const std::vector<std::string>& args) {
  agent_core::SpawnOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_mode = agent_core::StreamMode::Inherit;
  options.stderr_mode = agent_core::StreamMode::Inherit;
  return options;
}

std::string cannot_start(const fs::path& program, const std::string& why) {
  return "cannot start " + program.string() + " (" + why + ")";
}

}  // namespace

std::expected<agent_core::ChildProcess, std::string> start_face(const fs::path& program,
                                                                const std::vector<std::string>& args) {
  auto child = agent_core::ChildProcess::spawn(face_options(program, args));
  if (!child) return std::unexpected(cannot_start(program, child.error()));
  return std::move(*child);
}

std::expected<void, std::string> start_detached_face(const fs::path& program, const std::vector<std::string>& args) {
  auto options = face_options(program, args);
  options.new_session = true;
  auto child = agent_core::ChildProcess::spawn(options);
  if (!child) return std::unexpected(cannot_start(program, child.error()));
  // The launch ends right away: the face is given up, never killed, and the
  // system reaps it when it ends.
  boost::asio::io_context never_run;
  std::move(*child).reap_in_background(never_run.get_executor(), [](const agent_core::ExitStatus&) {});
  return {};
}

struct FaceKeeper::Shared {
  fs::path program;
  std::vector<std::string> args;
  FaceKeeperTiming timing;
  // Guards `stopping`; the keeper's thread waits on `wake` between starts.
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;

  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }
};

namespace {

std::string ending_text(int status) {
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "ended with status " + std::to_string(WEXITSTATUS(status));
}

// Runs on a thread of its own: a face may live as long as the agent, and
// waiting for it must hold none of the runtime's threads.
void keep_face(const std::shared_ptr<FaceKeeper::Shared>& shared) {
  const auto log = agent_core::logger(agent_core::log_app);
  agent_core::Backoff backoff(shared->timing.retry_unit, shared->timing.retry_cap);
  std::vector<std::string> args = shared->args;
  for (;;) {
    auto face = start_face(shared->program, args);
    if (!face) {
      log->warn("{}", face.error());
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto ended = face->wait();
    if (shared->stopped() || !ended || ended->success()) return;
    const int status = ended->raw;
    if (std::chrono::steady_clock::now() - started >= shared->timing.healthy_after) backoff.reset();
    const auto pause = backoff.next();
    log->warn("the tray {}; starting it again in {} ms", ending_text(status), pause.count());
    // Started again it shows nothing by itself: only a click brings the window.
    std::erase(args, std::string("--show"));
    std::unique_lock lock(shared->mutex);
    if (shared->wake.wait_for(lock, pause, [&] { return shared->stopping; })) return;
  }
}

}  // namespace

FaceKeeper::FaceKeeper(fs::path program, std::vector<std::string> args, FaceKeeperTiming timing)
    : m_shared(std::make_shared<Shared>()) {
  m_shared->program = std::move(program);
  m_shared->args = std::move(args);
  m_shared->timing = timing;
  // Detached: the thread holds its own share of the state and may still be
  // waiting for the face when the agent ends.
  std::thread([shared = m_shared] { keep_face(shared); }).detach();
}

FaceKeeper::~FaceKeeper() { stop(); }

void FaceKeeper::stop() {
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->stopping = true;
  }
  m_shared->wake.notify_all();
}

}  // namespace agent_app
