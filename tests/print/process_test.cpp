// The child-process facility: no shell, no leaked pipe ends, no deadlock with
// a chatty child, no death by SIGPIPE, and no child left unreaped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>

#include "core/process.hpp"

namespace {

using agent_core::ChildProcess;
using agent_core::run_process;
using agent_core::SpawnOptions;
using agent_core::StreamMode;

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The i / 256 term shifts each block of 256 bytes by one, so a lost or swapped block shows up:
  // byte 0 is 0, byte 1 is 7 and byte 256 is 1. The pattern repeats only after 65536 bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xff);
  return bytes;
}

// Signal 0 delivers nothing and only checks the pid. Any error but ESRCH, such as a missing
// permission, still means the process is there. A zombie counts as existing too, so a false result
// proves that the child was reaped and not merely ended.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(ProcessTest, MissingProgramReportsTheOperatingSystemText) {
  SpawnOptions options;
  options.argv = {"cb-no-such-program-anywhere"};
  // A failed exec has to come back from spawn itself, as an error and not as a child that exits
  // with some code.
  auto child = ChildProcess::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(ProcessTest, ArgumentsArePassedVerbatimWithoutAShell) {
  SpawnOptions options;
  // printf repeats its format for each argument, so every argument ends in a bar and can be told
  // apart. The empty one shows as two bars in a row, and a shell in between would have expanded
  // $HOME and the star.
  options.argv = {"printf", "%s|", "a b", "$HOME", "*", "", "; echo injected"};
  options.stdout_mode = StreamMode::Pipe;
  auto run = run_process(options);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->status);
  EXPECT_TRUE(run->status->success());
  EXPECT_EQ(run->io.out, "a b|$HOME|*||; echo injected|");
}

TEST(ProcessTest, ExitStatusAndSignalAreReported) {
  struct Case {
    const char* script;
    bool success;
    std::optional<int> code;
    // Exactly one of code and signal is set in each row. In the scripts $$ is the shell itself, so
    // the signal ends the direct child and not some grandchild.
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", true, 0, std::nullopt},
      {"exit 1", false, 1, std::nullopt},
      {"exit 42", false, 42, std::nullopt},
      {"kill -KILL $$", false, std::nullopt, SIGKILL},
      {"kill -TERM $$", false, std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    SpawnOptions options;
    options.argv = {"sh", "-c", c.script};
    auto run = run_process(options);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->status);
    EXPECT_EQ(run->status->success(), c.success);
    EXPECT_EQ(run->status->code(), c.code);
    EXPECT_EQ(run->status->signal(), c.signal);
  }
}

TEST(ProcessTest, LargeInputRoundTripsThroughTheChildByteExact) {
  // Far more than a pipe holds in both directions at once: only a loop that
  // reads while it writes gets through.
  const auto input = pattern(3 * 1024 * 1024 + 17);
  SpawnOptions options;
  options.argv = {"cat"};
  options.stdin_mode = StreamMode::Pipe;
  options.stdout_mode = StreamMode::Pipe;
  auto run = run_process(options, input);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->io.write_error);
  // The size must be asserted first, because std::equal reads as many bytes from the output as the
  // input has. The 17 bytes over 3 MiB leave an uneven last piece.
  ASSERT_EQ(run->io.out.size(), input.size());
  EXPECT_TRUE(std::equal(input.begin(), input.end(), reinterpret_cast<const std::uint8_t*>(run->io.out.data())));
}

TEST(ProcessTest, ChildThatFloodsStderrBeforeReadingDoesNotDeadlock) {
  const auto input = pattern(1024 * 1024);
  SpawnOptions options;
  // The child fills stderr before it reads a byte of its input. A parent that first wrote all its
  // input would block on a full stdin pipe while the child blocked on a full stderr pipe. Once
  // both flow, wc counts 1024 * 1024 = 1048576 bytes.
  options.argv = {"sh", "-c", "head -c 500000 /dev/zero >&2; wc -c"};
  options.stdin_mode = StreamMode::Pipe;
  options.stdout_mode = StreamMode::Pipe;
  options.stderr_mode = StreamMode::Pipe;
  auto run = run_process(options, input);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->io.write_error);
  EXPECT_EQ(run->io.err.size(), 500000u);
  EXPECT_EQ(run->io.out, "1048576\n");
}

TEST(ProcessTest, WritingToAChildThatClosedItsInputIsAWriteErrorNotADeath) {
  // More than the pipe buffer, so the write is still going when the reader
  // goes away.
  const auto input = pattern(4 * 1024 * 1024);
  SpawnOptions options;
  // The script comes from -c, so the shell never reads its stdin before closing it. With the last
  // reader gone, the parent's write fails with EPIPE.
  options.argv = {"sh", "-c", "exec 0<&-; exit 0"};
  options.stdin_mode = StreamMode::Pipe;
  auto run = run_process(options, input);
  ASSERT_TRUE(run);
  // A broken pipe doesn't make the run itself fail: the result still holds a value, with the write
  // error next to the child's own exit status.
  ASSERT_TRUE(run->io.write_error.has_value());
  EXPECT_EQ(*run->io.write_error, "Broken pipe");
  ASSERT_TRUE(run->status);
  EXPECT_TRUE(run->status->success());

  // The SIGPIPE our write raised was consumed, not left pending.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A blocked SIGPIPE left pending would be delivered as soon as it was unblocked, and by default
  // that ends the process.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ProcessTest, ExtraEnvironmentReplacesAndAddsEntries) {
  ::setenv("CB_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  SpawnOptions options;
  options.argv = {"sh", "-c", "printf '%s,%s,%s' \"$LC_ALL\" \"$CB_PROCESS_TEST_KEPT\" \"$CB_NEW\""};
  options.stdout_mode = StreamMode::Pipe;
  // LC_ALL already exists in the parent and must be overridden, CB_NEW is added, and the third
  // variable must come through untouched.
  options.extra_env = {{"LC_ALL", "C"}, {"CB_NEW", "new"}};
  auto run = run_process(options);
  ::unsetenv("LC_ALL");
  ::unsetenv("CB_PROCESS_TEST_KEPT");
  // Checked only after the variables are removed, since a failing ASSERT returns at once and would
  // leave them set for later tests.
  ASSERT_TRUE(run);
  EXPECT_EQ(run->io.out, "C,kept,new");
}

TEST(ProcessTest, NullStdinReadsAsEmpty) {
  // stdin_mode is left at its default, which must give the child an immediate end of file;
  // otherwise wc would wait for input that never comes.
  SpawnOptions options;
  options.argv = {"wc", "-c"};
  options.stdout_mode = StreamMode::Pipe;
  auto run = run_process(options);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->io.out, "0\n");
}

TEST(ProcessTest, ChildDoesNotInheritAnotherChildsPipes) {
  // If the second child held a copy of the first child's stdin write end, the
  // first would never see end-of-file and communicate() would hang.
  SpawnOptions options;
  options.argv = {"cat"};
  options.stdin_mode = StreamMode::Pipe;
  options.stdout_mode = StreamMode::Pipe;
  auto first = ChildProcess::spawn(options);
  ASSERT_TRUE(first);
  auto second = ChildProcess::spawn(options);
  ASSERT_TRUE(second);

  // Has to come before wait: cat ends only once its stdin is closed, which communicate does after
  // the last byte. The second child is still running at this point, which is what makes the check
  // meaningful.
  auto io = first->communicate(pattern(1000));
  EXPECT_EQ(io.out.size(), 1000u);
  auto status = first->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());

  // Even with nothing to send, communicate must close stdin, or this cat would never end.
  auto second_io = second->communicate({});
  EXPECT_TRUE(second->wait().has_value());
  EXPECT_EQ(second_io.out, "");
}

TEST(ProcessTest, DroppingARunningChildKillsAndReapsIt) {
  SpawnOptions options;
  options.argv = {"sleep", "300"};
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    pid = child->pid();
    // Shows the child is still running when the scope closes, so its end is due to the destructor
    // and not to an exit of its own.
    EXPECT_FALSE(child->try_wait().has_value());
  }
  // Reaped, so not even a zombie is left.
  EXPECT_FALSE(process_exists(pid));
  int status = 0;
  // ECHILD means there is no such child left to collect. A result of 0 would mean it still runs,
  // and its pid would mean that it had been left for us to reap.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, MovedFromChildLeavesTheChildToItsNewOwner) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "exit 3"};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  // The moved-from object is still destroyed at the end of the test. It must no longer count as
  // owner by then, or it would act on a pid that has already been reaped.
  ChildProcess owner = std::move(*child);
  auto status = owner.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 3);
}

TEST(ProcessTest, ExecAfterMarkingDescriptorsKeepsOnlyTheStandardStreams) {
  // What the update restart does before exec, in a child of its own: the new
  // image must start with 0, 1 and 2 only, however many descriptors the old
  // one had open without close-on-exec.
  int out[2];
  // Both ends close on exec, but the copy that dup2 puts on descriptor 1 doesn't inherit the flag,
  // so the new image can still write its listing to the pipe.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit so that it doesn't run the test program's exit handlers or
  // flush its copied buffers. Codes 90 and 91 tell which step failed.
  if (pid == 0) {
    ::dup2(out[1], 1);
    (void)::open("/dev/null", O_RDONLY);
    // Opened without close-on-exec on purpose, like /dev/null just above: these are the
    // descriptors that must be missing from the listing.
    int stray[2];
    (void)::pipe(stray);
    agent_core::mark_descriptors_close_on_exec();
    // The descriptors still work in this image until exec.
    if (::fcntl(stray[1], F_GETFD) < 0 || ::write(stray[1], "x", 1) != 1) ::_exit(90);
    // The inner exec lets ls take the place of the shell, so the listing shows the descriptors of
    // the image that was started.
    const char* argv[] = {"sh", "-c", "exec ls /proc/self/fd", nullptr};
    ::execv("/bin/sh", const_cast<char* const*>(argv));
    ::_exit(91);
  }
  ::close(out[1]);
  // The parent has closed its own write end by now. Otherwise the read loop would never see end of
  // file, even with the child gone.
  std::string listing;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) listing.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // ls lists 0, 1, 2 and the directory it reads (3).
  EXPECT_EQ(listing, "0\n1\n2\n3\n");
}

// ---- children serviced on an io_context ------------------------------------

using agent_core::AsyncRunLimits;
using agent_core::run_process_async;
using agent_core::run_to_completion;

TEST(AsyncProcessTest, FeedsInputGathersOutputAndReportsTheExit) {
  SpawnOptions options;
  // cat returns only at end of file, so the line on stderr and exit code 4 also prove that the
  // input was closed after the last byte.
  options.argv = {"sh", "-c", "cat; echo err >&2; exit 4"};
  options.stdin_mode = StreamMode::Pipe;
  options.stdout_mode = StreamMode::Pipe;
  options.stderr_mode = StreamMode::Pipe;
  const auto input = pattern(3 * 1024 * 1024);
  auto run = run_to_completion(run_process_async(options, input, AsyncRunLimits{}));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->io.out, std::string(input.begin(), input.end()));
  EXPECT_EQ(run->io.err, "err\n");
  EXPECT_FALSE(run->io.write_error);
  ASSERT_TRUE(run->status);
  EXPECT_EQ(run->status->code(), 4);
  EXPECT_FALSE(run->timed_out);
}

TEST(AsyncProcessTest, WritingToAChildThatClosedItsInputIsAWriteErrorNotADeath) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "exec 0<&-; exit 0"};
  options.stdin_mode = StreamMode::Pipe;
  auto run = run_to_completion(run_process_async(options, pattern(4 * 1024 * 1024), AsyncRunLimits{}));
  ASSERT_TRUE(run);
  // Compares the optional directly, so a missing error fails the check without being dereferenced.
  EXPECT_EQ(run->io.write_error, "Broken pipe");
  ASSERT_TRUE(run->status);
  EXPECT_TRUE(run->status->success());
}

TEST(AsyncProcessTest, MissingProgramIsAStartFailure) {
  SpawnOptions options;
  options.argv = {"/nonexistent/cb-no-such-program"};
  auto run = run_to_completion(run_process_async(options, {}, AsyncRunLimits{}));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory");
}

TEST(AsyncProcessTest, OverrunningChildGetsTermThenKill) {
  struct Case {
    const char* why;
    const char* script;
    int signal;
  };
  // In the first script exec replaces the shell, so SIGTERM reaches sleep itself. In the second
  // the shell ignores SIGTERM, and its short sleeps keep the loop going until SIGKILL, which
  // cannot be ignored.
  const std::vector<Case> cases = {
      {"ends on SIGTERM", "exec sleep 300", SIGTERM},
      {"ignores SIGTERM, so SIGKILL follows", "trap '' TERM; while :; do sleep 0.05; done", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SpawnOptions options;
    options.argv = {"sh", "-c", c.script};
    options.stdout_mode = StreamMode::Pipe;
    AsyncRunLimits limits;
    limits.time_limit = std::chrono::milliseconds(200);
    // Counted after the time limit: SIGTERM is due at about 200 ms, and SIGKILL at about 500 ms if
    // the child is still there.
    limits.kill_grace = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto run = run_to_completion(run_process_async(options, {}, limits));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out);
    ASSERT_TRUE(run->status);
    EXPECT_EQ(run->status->signal(), c.signal);
    // A loose bound for slow machines, but far below the 300 seconds the first child would sleep
    // if nobody stopped it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(AsyncProcessTest, ChildOfADestroyedContextIsKilledAndReaped) {
  // The runtime shutting down destroys coroutines mid-run: their children
  // must not outlive them, not even as zombies.
  const std::string pid_file = testing::TempDir() + "/cb-async-child-" + std::to_string(::getpid());
  pid_t pid = -1;
  {
    boost::asio::io_context io;
    SpawnOptions options;
    // The shell writes its own pid and then becomes sleep through exec, which keeps that pid. The
    // number in the file is therefore the process to look for.
    options.argv = {"sh", "-c", "echo $$ > '" + pid_file + "'; exec sleep 300"};
    options.stdin_mode = StreamMode::Pipe;
    const std::vector<std::uint8_t> nothing;
    boost::asio::co_spawn(io, run_process_async(options, nothing, AsyncRunLimits{}), boost::asio::detached);
    // Gives the context up to 500 turns of 10 ms, about 5 seconds. While the file is missing or
    // still empty the extraction fails and pid stays at -1, so the loop goes on.
    for (int i = 0; i < 500 && pid <= 0; ++i) {
      io.run_for(std::chrono::milliseconds(10));
      std::ifstream in(pid_file);
      in >> pid;
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
  }
  std::remove(pid_file.c_str());
  EXPECT_FALSE(process_exists(pid));
}

// The session a process belongs to (field 6 of /proc/<pid>/stat).
pid_t session_of(pid_t pid) {
  // The process must still exist, at least as a zombie, or there is no line to take apart.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields after it do not.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0, session = 0;
  // The text now starts behind the last ')' and the space after it, at field 3. State, parent and
  // process group have to be read first to reach the session in field 6.
  fields >> state >> ppid >> pgrp >> session;
  return session;
}

TEST(ProcessTest, AChildGivenUpIsReapedInTheBackgroundWhenItEnds) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "sleep 0.3; exit 3"};
  options.new_session = true;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  EXPECT_EQ(session_of(pid), pid) << "the child is not the leader of a session of its own";
  // The child sleeps for 300 ms, so 20 ms must run out with no status. The child stays owned and
  // can still be handed over below.
  EXPECT_EQ(child->wait_for(std::chrono::milliseconds(20)), std::nullopt) << "a running child counted as ended";

  boost::asio::io_context io;
  std::optional<int> code;
  // Called on an rvalue because the child is given away for good. The callback writes to a local
  // by reference, which holds because io.run() finishes before that local goes out of scope.
  std::move(*child).reap_in_background(io.get_executor(),
                                       [&code](const agent_core::ExitStatus& status) { code = status.code(); });
  io.run();  // returns once the child has ended and was reaped
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(process_exists(pid)) << "the child was left a zombie";
}

TEST(ProcessTest, AChildGivenUpOutlivesItsReaper) {
  SpawnOptions options;
  options.argv = {"sleep", "30"};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  {
    boost::asio::io_context io;
    std::move(*child).reap_in_background(io.get_executor(), nullptr);
    // Runs what is ready without waiting for the child, so the reaper has had its chance to start
    // before the context is destroyed.
    io.poll();
  }  // the reaper goes before the child ends (the agent quits while a browser is open)
  EXPECT_TRUE(process_exists(pid)) << "giving a child up killed it";
  ::kill(pid, SIGKILL);
  // With its reaper gone, the child is still ours to collect. Getting its pid back shows that
  // nobody reaped it earlier, and the test leaves no zombie.
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

TEST(ProcessTest, WaitForReportsAnExitWithinItsTime) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "exit 4"};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  // The limit is far more than the child needs, so a slow machine doesn't turn this into a false
  // failure.
  const auto ended = child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code(), 4);
}

}  // namespace
