/*
 * Runs a private cupsd in a fresh temp directory and reads back what its capture backend wrote
 * there. The constructor lays out the directory tree and configuration, points CUPS_SERVER at the
 * private socket and starts the daemon; the destructor kills it, restores the variable and removes
 * the tree. Client tools and the daemon go through one spawn helper that sends their output to log
 * files, and failures quote those logs in the exception. Captured jobs are found by looking for
 * finished .meta files, so waiting for jobs is polling the queue's output directory. m_pid is the
 * shared state: positive while a daemon is owned, -1 otherwise.
 */
#include "tests/support/cups_spooler.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Copies the job (argv[6], or stdin when CUPS pipes it) into the directory
// named by the device URI. The data file is complete before the .meta record
// appears, so a waiter that sees the record can read the data.
constexpr const char* capture_backend = R"(#!/bin/sh
if [ $# -eq 0 ]; then
  echo 'direct capture "Unknown" "Job capture for tests"'
  exit 0
fi
dir="${DEVICE_URI#capture:}"
job="$1"
if [ -n "$6" ]; then
  cat -- "$6" > "$dir/.$job.data" || exit 1
else
  cat > "$dir/.$job.data" || exit 1
fi
mv -- "$dir/.$job.data" "$dir/$job.data"
printf 'title=%s\ncopies=%s\noptions=%s\ncontent_type=%s\n' "$3" "$4" "$5" "$CONTENT_TYPE" > "$dir/.$job.meta"
mv -- "$dir/.$job.meta" "$dir/$job.meta"
exit 0
)";

// Replaces the file's content. Closing before the check flushes the buffer, so a full disk shows
// up as an exception and not as a truncated configuration.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string; error_log_tail() relies on this when a
// log does not exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Spawns argv with stdout/stderr appended to `log`, in the environment
// `env` (KEY=VALUE entries replacing or adding to this process's own).
pid_t spawn_logged(const std::vector<std::string>& argv, const fs::path& log,
                   const std::vector<std::string>& env_overrides) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Names are compared up to the '=', so an override of "LC_ALL=C" drops an inherited
    // "LC_ALL=de_DE" and the child sees a single value for it.
    bool overridden = std::any_of(env_overrides.begin(), env_overrides.end(),
                                  [&](const std::string& o) { return o.substr(0, o.find('=')) == name; });
    if (!overridden) env_storage.push_back(entry);
  }
  env_storage.insert(env_storage.end(), env_overrides.begin(), env_overrides.end());
  // The pointers are taken only once env_storage is complete, because a later insertion could move
  // the strings they point into. Both arrays need the closing null pointer.
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn wants char* const[] for historical reasons but does not modify the strings, which
  // makes the const_cast acceptable.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: descriptor 1 has to be open on the log before it
  // is duplicated to 2. Append mode keeps the output of an earlier daemon across a restart.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // The program is looked up in PATH. Errors come back as the return value, not in errno, hence
  // strerror(rc) below.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Reaps the child and folds its end into one number: the exit code, or 128 plus the signal number,
// so a child killed by SIGKILL (9) gives 137. An interrupted wait is retried; any other failure
// gives -1.
int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Checks only that something is listening; no request is sent, so a true result says nothing about
// whether IPP requests get answered.
bool socket_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the buffer is copied into a zeroed struct, so the path stays terminated.
  // The constructor has already rejected paths that would be cut here.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The order matters: the directory gives the socket path, the configuration contains that path,
// and the daemon reads the configuration when it starts.
CupsSpooler::CupsSpooler(CupsSpoolerOptions options) : m_options(options) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in this string, so the string itself becomes the
  // directory's name. An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cbcups-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_root = tmpl;
  m_socket = (m_root / "cups.sock").string();
  // sun_path must also hold the terminating null: with 108 bytes, as on Linux, a path of 107
  // characters is the longest that fits. A long TMPDIR is the likely way to get here.
  if (m_socket.size() >= sizeof(sockaddr_un::sun_path)) {
    throw std::runtime_error("spooler socket path too long: " + m_socket);
  }
  write_configuration();

  // Saved before it is overwritten; an empty optional means the variable was not set, and the
  // destructor then unsets it again.
  if (const char* previous = std::getenv("CUPS_SERVER")) m_previous_server = previous;
  ::setenv("CUPS_SERVER", m_socket.c_str(), 1);
  try {
    start();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child and the
    // directory are cleared here. m_pid is still positive after a time-out, while a daemon that
    // exited by itself has been reaped and left it at -1.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      wait_exit(m_pid);
    }
    std::error_code ec;
    // The overload with an error code does not throw, so the start-up failure is what the caller
    // sees.
    fs::remove_all(m_root, ec);
    throw;
  }
}

// Ends the daemon by force, even one left frozen by pause(). It is reaped before the tree is
// removed, so cupsd no longer writes into directories that are being deleted.
CupsSpooler::~CupsSpooler() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGKILL);
    wait_exit(m_pid);
    m_pid = -1;
  }
  if (m_previous_server) {
    ::setenv("CUPS_SERVER", m_previous_server->c_str(), 1);
  } else {
    ::unsetenv("CUPS_SERVER");
  }
  std::error_code ec;
  fs::remove_all(m_root, ec);
}

// Builds the private tree and writes both configuration files. It runs once, before the first
// start; later restarts read the same files again.
void CupsSpooler::write_configuration() {
  for (const char* dir :
       {"etc", "etc/ppd", "spool", "spool/tmp", "cache", "state", "log", "bin", "bin/backend", "out"}) {
    fs::create_directories(m_root / dir);
  }
  // ServerBin is a private tree: the system's helpers, plus our own backend
  // directory holding only the capture backend.
  for (const auto& entry : fs::directory_iterator("/usr/lib/cups")) {
    const auto name = entry.path().filename();
    // The system's own backends are left out, so no queue here can reach a real printer through
    // them.
    if (name == "backend") continue;
    fs::create_directory_symlink(entry.path(), m_root / "bin" / name);
  }
  // Mode 0700 makes cupsd run the backend as root, so it can write anywhere
  // under our temp directory.
  write_text(m_root / "bin/backend/capture", capture_backend);
  // The file was created without execute permission, which the scheduler needs to run it.
  fs::permissions(m_root / "bin/backend/capture", fs::perms::owner_all, fs::perm_options::replace);

  // cupsd looks for type and conversion files in ServerRoot, which is the private etc directory
  // here, so the raw rules have to be copied into it. A missing source file makes copy_file throw.
  fs::copy_file("/etc/cups/raw.types", m_root / "etc/raw.types");
  fs::copy_file("/etc/cups/raw.convs", m_root / "etc/raw.convs");

  const std::string r = m_root.string();
  // Each directory and log is moved under the private root; one left at its built-in default would
  // be shared with the system's cupsd.
  write_text(m_root / "etc/cups-files.conf", "ServerRoot " + r +
                                                 "/etc\n"
                                                 "RequestRoot " +
                                                 r +
                                                 "/spool\n"
                                                 "TempDir " +
                                                 r +
                                                 "/spool/tmp\n"
                                                 "CacheDir " +
                                                 r +
                                                 "/cache\n"
                                                 "StateDir " +
                                                 r +
                                                 "/state\n"
                                                 "ServerBin " +
                                                 r +
                                                 "/bin\n"
                                                 "AccessLog " +
                                                 r +
                                                 "/log/access_log\n"
                                                 "ErrorLog " +
                                                 r +
                                                 "/log/error_log\n"
                                                 "PageLog " +
                                                 r +
                                                 "/log/page_log\n"
                                                 "FileDevice Yes\n"
                                                 "SystemGroup root\n"
                                                 "Printcap " +
                                                 r + "/printcap\n");
  // The socket is the only Listen address, so no network port is opened. IdleExitTimeout 0 keeps
  // the daemon from leaving when it has nothing to do, and MultipleOperationTimeout is written
  // only when the options set it.
  write_text(m_root / "etc/cupsd.conf",
             "LogLevel warn\n"
             "Listen " +
                 m_socket +
                 "\n"
                 "Browsing No\n"
                 "WebInterface No\n"
                 "IdleExitTimeout 0\n"
                 "PreserveJobHistory " +
                 std::string(m_options.preserve_history ? "Yes" : "No") + "\n" +
                 (m_options.multiple_operation_timeout
                      ? "MultipleOperationTimeout " + std::to_string(*m_options.multiple_operation_timeout) + "\n"
                      : std::string()) +
                 // Queue changes go to disk at once, so a restarted daemon has them.
                 "DirtyCleanInterval 0\n"
                 "<Location />\n"
                 "  Order allow,deny\n"
                 "  Allow localhost\n"
                 "</Location>\n");
}

// Does nothing while a daemon is owned, so a repeated call cannot start a second one on the same
// socket.
void CupsSpooler::start() {
  if (m_pid > 0) return;
  // With -f cupsd stays in the foreground, so the spawned pid is the daemon itself; the signals
  // and waitpid calls in this class depend on that.
  m_pid = spawn_logged(
      {"cupsd", "-f", "-c", (m_root / "etc/cupsd.conf").string(), "-s", (m_root / "etc/cups-files.conf").string()},
      m_root / "log/cupsd.out", {});
  wait_until_answering();
}

// Tries the socket every 10 ms for up to 20 s, and looks first whether the child has died, so a
// bad configuration fails at once with its log.
void CupsSpooler::wait_until_answering() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      // This waitpid has already reaped the child. Its pid may be reused, so it must not be
      // signalled or waited for again.
      m_pid = -1;
      throw std::runtime_error("cupsd exited during start-up:\n" + error_log_tail());
    }
    if (socket_answers(m_socket)) return;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("cupsd did not answer within 20 s:\n" + error_log_tail());
}

// Waits without a limit for the daemon to end. A paused one has to be resumed first, because
// SIGTERM stays pending while a process is stopped.
void CupsSpooler::stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  wait_exit(m_pid);
  m_pid = -1;
  // A stale socket file would make the next start look ready too early.
  std::error_code ec;
  fs::remove(m_socket, ec);
}

// m_pid is kept, so running() still says true for a frozen daemon.
void CupsSpooler::pause() {
  if (m_pid > 0) ::kill(m_pid, SIGSTOP);
}

void CupsSpooler::resume() {
  if (m_pid > 0) ::kill(m_pid, SIGCONT);
}

void CupsSpooler::run_tool(const std::vector<std::string>& argv) const { (void)tool_output(argv); }

// All tools write to the same file, so two calls on one spooler must not overlap. The file is
// removed first because spawn_logged appends, and the result would otherwise include the previous
// tool's output.
std::string CupsSpooler::tool_output(const std::vector<std::string>& argv) const {
  const fs::path log = m_root / "log/tool.out";
  std::error_code ec;
  fs::remove(log, ec);
  // CUPS_SERVER is passed explicitly, so the tool reaches this spooler whatever the environment
  // says by then. LC_ALL=C keeps the messages in a fixed language for callers that parse them.
  pid_t pid = spawn_logged(argv, log, {"CUPS_SERVER=" + m_socket, "LC_ALL=C"});
  int rc = wait_exit(pid);
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error(cmd + "failed (" + std::to_string(rc) + "): " + read_file(log) + "\n" + error_log_tail());
  }
  // Standard error goes to the same log, so warnings are part of the returned text.
  return read_file(log);
}

// The directory is made first because the backend writes into it without creating it. -E placed
// after -p enables the queue and makes it accept jobs; before -p it would ask for encryption.
fs::path CupsSpooler::add_raw_queue(const std::string& name) {
  fs::path out = m_root / "out" / name;
  fs::create_directories(out);
  // No -m: a queue without a model is a raw queue (and -m raw only adds a
  // deprecation warning).
  run_tool({"lpadmin", "-p", name, "-E", "-v", "capture:" + out.string()});
  return out;
}

void CupsSpooler::set_default(const std::string& name) { run_tool({"lpadmin", "-d", name}); }

std::vector<CapturedJob> CupsSpooler::captured(const std::string& queue) const {
  std::vector<CapturedJob> jobs;
  const fs::path dir = m_root / "out" / queue;
  std::error_code ec;
  // With the error code, a queue without a directory gives an empty range and so an empty result,
  // not an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto& path = entry.path();
    // The backend writes ".12.meta" and then renames it to "12.meta". The leading dot marks a
    // record still being written, and its extension alone would not tell the two apart.
    if (path.extension() != ".meta" || path.filename().string().starts_with(".")) continue;
    CapturedJob job;
    job.id = std::stoi(path.stem().string());
    job.data = read_file(dir / (path.stem().string() + ".data"));
    std::istringstream meta(read_file(path));
    std::string line;
    while (std::getline(meta, line)) {
      // Only the first '=' splits the line, so "options=media=A4" keeps "media=A4" as its value. A
      // line without one is skipped.
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      std::string value = line.substr(eq + 1);
      if (key == "title") job.title = value;
      if (key == "copies") job.copies = static_cast<unsigned>(std::stoul(value));
      if (key == "options") job.options = value;
      if (key == "content_type") job.content_type = value;
    }
    jobs.push_back(std::move(job));
  }
  // Directory order is unspecified; sorting by number also puts job 9 before job 10, which sorting
  // by file name would not.
  std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return jobs;
}

// May return more than `count` jobs if others have arrived. The directory is read before the clock
// is checked, so even a zero timeout gets one look.
std::vector<CapturedJob> CupsSpooler::wait_for_jobs(const std::string& queue, std::size_t count,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto jobs = captured(queue);
    if (jobs.size() >= count) return jobs;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("only " + std::to_string(jobs.size()) + " of " + std::to_string(count) +
                               " jobs reached queue " + queue + "\n" + error_log_tail());
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string CupsSpooler::error_log_tail() const {
  // The daemon's own output comes last, so it is what survives when the joined text is cut to its
  // final 4000 bytes.
  std::string log = read_file(m_root / "log/error_log") + read_file(m_root / "log/cupsd.out");
  if (log.size() > 4000) log = log.substr(log.size() - 4000);
  return log;
}

}  // namespace test_support
