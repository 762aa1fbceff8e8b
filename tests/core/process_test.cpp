#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "core/fd.h"
#include "core/fs.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_env.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using testing::message;
using testing::TempDir;

RunResult run(const std::vector<std::string>& argv, RunOptions opts = {}) {
  opts.argv = argv;
  return runProcess(Context::background(), opts);
}

TEST(RunProcessTest, ArgumentsEnvironmentDirectoryAndStreams) {
  TempDir dir;
  RunOptions opts;
  opts.env = std::vector<std::string>{"ONLY=one", "PATH=/usr/bin:/bin"};
  opts.dir = dir.path();
  opts.input = std::string(1 << 20, 'x');  // more than a pipe holds
  auto r = run({"sh", "-c", "printf '%s|' \"$1\" \"$ONLY\" \"$HOME\" \"$(pwd)\"; wc -c; echo oops >&2; exit 3", "sh",
                "arg with space"},
               opts);
  EXPECT_EQ(r.out, "arg with space|one||" + dir.path() + "|1048576\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(describeExit(r.status), "exit status 3");

  // Merged streams keep the order written.
  RunOptions merged;
  merged.merge_stderr = true;
  r = run({"/bin/sh", "-c", "echo 1; echo 2 >&2; echo 3"}, merged);
  EXPECT_EQ(r.out, "1\n2\n3\n");
  EXPECT_TRUE(r.succeeded());

  // A program that stops reading early neither kills us nor loses its output.
  RunOptions unread;
  unread.input = std::string(1 << 20, 'y');
  r = run({"sh", "-c", "head -c 3; echo"}, unread);
  EXPECT_EQ(r.out, "yyy\n");
  EXPECT_TRUE(r.succeeded());
}

TEST(RunProcessTest, StartFailuresLeaveNothingRunning) {
  TempDir dir;
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
  } cases[] = {
      {{"/nonexistent/tool"}, "", "fork/exec /nonexistent/tool: no such file or directory"},
      {{"zorv-no-such-tool"}, "", "fork/exec zorv-no-such-tool: no such file or directory"},
      {{"/bin/true"}, dir / "missing", "chdir " + (dir / "missing") + ": no such file or directory"},
      {{dir.path()}, "", "fork/exec " + dir.path() + ": permission denied"},
  };
  for (const auto& c : cases) {
    RunOptions opts;
    opts.dir = c.dir;
    EXPECT_EQ(message([&] { run(c.argv, opts); }), c.want);
  }
}

TEST(RunProcessTest, TimeLimitKillsTheWholeGroup) {
  RunOptions opts;
  RunResult r;
  // A busy machine may end the shell before it named its child: again, with
  // twice the time.
  for (std::chrono::milliseconds limit = 300ms; r.out.empty() && limit < 40s; limit *= 2) {
    opts.time_limit = limit;
    auto start = std::chrono::steady_clock::now();
    // The background child keeps stdout open after its parent is gone, and
    // outlives every wait below unless the group's kill ends it.
    r = run({"sh", "-c", "sleep 600 & echo $!; wait"}, opts);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 20s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(describeExit(r.status), "signal: killed");
  }
  ASSERT_FALSE(r.out.empty());
  pid_t grandchild = std::stoi(r.out);
  // Killed with its group; no longer our business to reap.
  EXPECT_TRUE(zorv::testing::eventually([&] { return !testing::processAlive(grandchild); }));
}

TEST(RunProcessTest, CancelStopsTheProgramAndPipeGraceEndsTheWait) {
  Context ctx;
  std::jthread canceler([&] {
    // Cancelled once the program runs, whatever the machine's speed.
    ctx.waitFor(100ms);
    ctx.cancel();
  });
  RunOptions opts;
  opts.argv = {"sleep", "60"};
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(ctx, opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.succeeded());

  // The program ends but leaves a descendant in another group holding its
  // output open: the grace ends the read.
  RunOptions grace;
  grace.pipe_grace = 200ms;
  start = std::chrono::steady_clock::now();
  auto g = run({"sh", "-c", "setsid sleep 60 & echo $!; exit 0"}, grace);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(g.succeeded());
  ASSERT_FALSE(g.out.empty());
  ::kill(std::stoi(g.out), SIGKILL);
}

TEST(SpawnProcessTest, ChildGetsItsOwnGroupDefaultSignalsAndNoStrayDescriptors) {
  // The program ignores SIGPIPE and holds a descriptor without close-on-exec;
  // neither may reach the child.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // High, so no descriptor the child opens itself takes its number.
  UniqueFd stray(::fcntl(null_fd.get(), F_DUPFD, 100));
  ASSERT_TRUE(stray);

  auto r = run({"sh", "-c",
                "echo $$; cut -d' ' -f5 /proc/$$/stat; grep SigIgn /proc/$$/status; ls /proc/$$/fd | tr '\\n' ' '; echo"});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.succeeded()) << r.err;
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(r.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], lines[1]) << "leader of its own group";
  unsigned long long ignored = std::stoull(lines[2].substr(lines[2].find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << lines[2];
  EXPECT_EQ((" " + lines[3]).find(" " + std::to_string(stray.get()) + " "), std::string::npos) << lines[3];
}

TEST(SpawnProcessTest, NewSessionLeavesTheStartersSessionAndGroup) {
  TempDir tmp;
  std::string out_path = tmp / "ids";
  UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // pid, group and session of the child (fields 1, 5 and 6 of its stat).
  SpawnOptions opts;
  opts.argv = {"sh", "-c", "cut -d' ' -f1,5,6 /proc/$$/stat"};
  opts.stdout_fd = out.get();
  opts.new_session = true;
  pid_t pid = spawnProcess(opts);
  ASSERT_EQ(waitProcess(pid), 0);
  std::string want = std::to_string(pid);
  EXPECT_EQ(readFile(out_path), want + " " + want + " " + want + "\n");
  EXPECT_NE(::getsid(0), pid);
}

TEST(SpawnProcessTest, DieWithParentEndsTheProgramWithItsStartingThread) {
  pid_t pid = -1;
  std::thread([&] {
    SpawnOptions opts;
    opts.argv = {"sleep", "60"};
    opts.die_with_parent = true;
    pid = spawnProcess(opts);
  }).join();
  auto status = waitProcessFor(pid, 10s);
  if (!status) {
    ::kill(pid, SIGKILL);
    waitProcess(pid);
  }
  ASSERT_TRUE(status) << "still running after its starter ended";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << describeExit(*status);
}

TEST(TerminateProcessTest, TermFirstThenKillAfterTheGrace) {
  struct Case {
    const char* script;
    int want_signal;
  };
  // Ignored signals survive exec: the second program shrugs off SIGTERM.
  for (const Case& c : {Case{"echo ready; exec sleep 60", SIGTERM},
                        Case{"trap '' TERM; echo ready; exec sleep 60", SIGKILL}}) {
    SCOPED_TRACE(c.script);
    Pipe out = makePipe("test");
    SpawnOptions opts;
    opts.argv = {"sh", "-c", c.script};
    opts.stdout_fd = out.write.get();
    pid_t pid = spawnProcess(opts);
    out.write.reset();
    char buf[6];
    ASSERT_EQ(::read(out.read.get(), buf, sizeof buf), 6);
    EXPECT_FALSE(waitProcessFor(pid, 50ms)) << "ended on its own";
    int status = terminateProcess(pid, 300ms);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.want_signal) << describeExit(status);
    EXPECT_FALSE(isTrackedChild(pid));
  }
}

TEST(WaitExitThenReapTest, RunsBeforeReapOnTheEndedButUnreapedProgram) {
  struct Case {
    const char* script;
    bool (*want)(int status);
  };
  for (const Case& c : {Case{"sleep 0.2; exit 3", [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 3; }},
                        Case{"kill -KILL $$", [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL; }}}) {
    SCOPED_TRACE(c.script);
    SpawnOptions opts;
    opts.argv = {"sh", "-c", c.script};
    pid_t pid = spawnProcess(opts);
    bool ran = false;
    int status = waitExitThenReap(pid, [&] {
      ran = true;
      // Ended, yet its pid is still held: a signal cannot reach anyone else.
      EXPECT_FALSE(testing::processAlive(pid));
      EXPECT_EQ(::kill(pid, 0), 0);
      EXPECT_TRUE(isTrackedChild(pid));
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(c.want(status)) << describeExit(status);
    EXPECT_FALSE(isTrackedChild(pid));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "not reaped";
  }
}

// The tests read /proc through one reader: a process that has ended, or
// that ends while its file is read (the read fails after the open, as one
// of /proc/self/mem fails at its first page), reads as ended, never as an
// exception.
TEST(ProcFileTest, AProcessThatEndsReadsAsEndedNeverAsAnError) {
  SpawnOptions opts;
  opts.argv = {"true"};
  const pid_t ended = spawnProcess(opts);
  waitProcess(ended);
  const std::string gone = "/proc/" + std::to_string(ended);
  for (const auto& path : {gone + "/stat", gone + "/environ", std::string("/proc/self/mem")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(testing::slurp(path), "");
  }
  EXPECT_FALSE(testing::processAlive(ended));
  EXPECT_TRUE(testing::processAlive(::getpid()));
  EXPECT_NE(testing::slurp("/proc/self/stat"), "");
}

TEST(WriteNoSigpipeTest, VanishedReaderIsAnErrorNotASignal) {
  Pipe p = makePipe("test");
  p.read.reset();
  errno = 0;
  EXPECT_EQ(writeNoSigpipe(p.write.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the raised signal is consumed";
}

TEST(UniqueFdTest, OwnsClosesAndReportsAFailedClose) {
  int raw;
  {
    UniqueFd a(::open("/dev/null", O_RDONLY));
    raw = a.get();
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed by its owner";

  UniqueFd bad(1 << 20);
  EXPECT_EQ(message([&] { bad.close("thing"); }), "close thing: bad file descriptor");
  EXPECT_FALSE(bad);
}

TEST(LookPathTest, FindsExecutablesOnAbsolutePathEntriesOnly) {
  TempDir dir;
  std::string tool = dir / "zorv-look-tool";
  ::close(::open(tool.c_str(), O_CREAT | O_WRONLY, 0755));
  testing::ScopedEnv path("PATH", "relative:" + dir.path());
  EXPECT_EQ(lookPath("zorv-look-tool"), tool);
  EXPECT_EQ(lookPath(tool), tool);
  EXPECT_EQ(message([] { lookPath("zorv-missing-tool"); }),
            "exec: \"zorv-missing-tool\": executable file not found in $PATH");
}

}  // namespace
}  // namespace zorv
