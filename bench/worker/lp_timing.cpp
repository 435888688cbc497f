// Installed as "lp" first on PATH by the pipeline benchmark: appends
// "<title> <start ns> <end ns>" (CLOCK_MONOTONIC, the clock of the store's
// receive times) to $CB_LP_TIMING_LOG, around a run of the real lp named by
// $CB_REAL_LP. The document on stdin passes straight through.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

static long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  const long long start = now_ns();
  const char* real = std::getenv("CB_REAL_LP");
  if (real == nullptr) real = "/usr/bin/lp";
  std::string title = "-";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-t") title = argv[i + 1];
  }
  const pid_t pid = fork();
  if (pid == 0) {
    argv[0] = const_cast<char*>(real);
    execv(real, argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const long long end = now_ns();
  if (const char* log = std::getenv("CB_LP_TIMING_LOG")) {
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string line = title + " " + std::to_string(start) + " " + std::to_string(end) + "\n";
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
