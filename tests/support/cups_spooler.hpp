#pragma once

// A private CUPS spooler for one test process: a second cupsd under a temp
// directory, beside (never instead of) the system one, reachable only through
// its own domain socket. Queues are raw queues whose "capture" backend copies
// every job into a directory, byte for byte, with a small record of the title,
// copies and options CUPS handed to the backend.
//
// Creating a CupsSpooler points CUPS_SERVER of this process at the private
// socket (so the agent's IPP requests, and lp or lpstat in a benchmark's
// baseline, reach it); the previous value comes back when it goes away.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// One job as it reached the capture backend.
struct CapturedJob {
  int id = 0;
  std::string data;          // the job file, exactly as the backend received it
  std::string title;         // argv[3] of the backend
  unsigned copies = 0;       // argv[4] of the backend
  std::string options;       // argv[5] of the backend
  std::string content_type;  // CONTENT_TYPE the scheduler gave the backend
};

struct CupsSpoolerOptions {
  // Whether the scheduler keeps finished jobs to answer questions about
  // them (Debian's cupsd.conf says Yes; the fixture's default is No, the
  // harder case).
  bool preserve_history = false;
  // Seconds before a job still waiting for its document is aborted; the
  // scheduler's own default (900) when absent.
  std::optional<int> multiple_operation_timeout;
};

class CupsSpooler {
 public:
  // Starts cupsd and waits until it answers. Throws std::runtime_error (with
  // the tail of the error log) when it does not come up.
  explicit CupsSpooler(CupsSpoolerOptions options = {});
  ~CupsSpooler();
  CupsSpooler(const CupsSpooler&) = delete;
  CupsSpooler& operator=(const CupsSpooler&) = delete;

  // The socket path; clients use it as CUPS_SERVER.
  const std::string& server() const { return m_socket; }
  const std::filesystem::path& root() const { return m_root; }

  // Adds an enabled, accepting raw queue whose jobs land in the returned
  // directory.
  std::filesystem::path add_raw_queue(const std::string& name);
  void set_default(const std::string& name);

  // Waits until `count` jobs of `queue` have been captured and returns them in
  // job-id order. Throws on time-out.
  std::vector<CapturedJob> wait_for_jobs(const std::string& queue, std::size_t count,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The jobs captured so far, without waiting.
  std::vector<CapturedJob> captured(const std::string& queue) const;

  // Stops the daemon (SIGTERM, then waits); queues survive a restart.
  void stop();
  void start();
  bool running() const { return m_pid > 0; }
  // Freezes the daemon (SIGSTOP): it still accepts connections but answers
  // nothing, as a hung spooler does. resume() (SIGCONT) lets it go on.
  void pause();
  void resume();

  // Runs a CUPS client tool against this spooler; throws when it fails.
  void run_tool(const std::vector<std::string>& argv) const;
  // The same, returning what it printed.
  std::string tool_output(const std::vector<std::string>& argv) const;
  pid_t pid() const { return m_pid; }

  std::string error_log_tail() const;

 private:
  void write_configuration();
  void wait_until_answering();

  CupsSpoolerOptions m_options;
  std::filesystem::path m_root;
  std::string m_socket;
  pid_t m_pid = -1;
  std::optional<std::string> m_previous_server;
};

}  // namespace test_support
