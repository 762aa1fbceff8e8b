#include "remoteexec/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/fd.h"
#include "core/reaper.h"
#include "core/scope.h"
#include "support/eventually.h"
#include "support/no_new_threads.h"
#include "support/script.h"
#include "support/temp_env.h"

namespace zorv::remoteexec {
namespace {

using namespace std::chrono_literals;

// Collects output as the callback sees it.
struct Collector {
  std::mutex mu;
  std::string out, err;
  int empty_chunks = 0;
  int chunks = 0;
  OutputFunc func() {
    return [this](std::string_view stream, std::string chunk) {
      std::lock_guard lock(mu);
      ++chunks;
      if (chunk.empty()) ++empty_chunks;
      (stream == "stdout" ? out : err) += chunk;
    };
  }
  std::string stdoutText() {
    std::lock_guard lock(mu);
    return out;
  }
};

// Short stop timings, restored afterwards.
class ShortGrace {
 public:
  explicit ShortGrace(std::chrono::milliseconds grace) : old_(currentSettings()) {
    Settings s = old_;
    s.interrupt_grace = grace;
    s.kill_grace = grace;
    s.recheck_delay = 10ms;
    setSettings(s);
  }
  ~ShortGrace() { setSettings(old_); }

 private:
  Settings old_;
};

// Waits until the collected standard output holds text.
bool waitForOutput(Collector& c, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (c.stdoutText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool alive(int pid) {
  auto st = readProcStat(pid);
  return st && st->state != 'Z';
}

std::string message(const std::exception_ptr& e) { return messageOf(e); }

TEST(ProcessTest, ExitStatusAndSignal) {
  Context ctx;
  Result r = remoteexec::run(ctx, {.command = "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_TRUE(r.process_tree.empty());
  EXPECT_FALSE(r.termination_verified);
  EXPECT_EQ(r.shell, "sh");
  EXPECT_EQ(r.executable, "/bin/sh");
  EXPECT_GT(r.pid, 0);
  EXPECT_GT(r.duration.count(), 0);

  r = remoteexec::run(ctx, {.command = "kill -TERM $$; sleep 5"});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_FALSE(r.cancelled);

  r = remoteexec::run(ctx, {.argv = {"true"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.shell, "");
}

TEST(ProcessTest, StartFailures) {
  Context ctx;
  Result r = remoteexec::run(ctx, {.command = "echo hi", .shell = "bash"});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(message(r.err), "unsupported shell \"bash\"; use auto, powershell, cmd, or sh");
  EXPECT_EQ(r.pid, 0);

  testing::TempDir dir;
  try {
    start({.command = "echo hi", .workspace = dir.path(), .cwd = "missing"});
    FAIL() << "started in a missing directory";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "start sh: chdir " + dir.path() + "/missing: no such file or directory");
  }

  // An executable file that is no program: the exec itself fails.
  std::string junk = testing::writeFile(dir / "junk", "\x7f\x01garbage", 0755);
  try {
    start({.argv = {junk}});
    FAIL() << "started a file that is no program";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "start junk: fork/exec " + junk + ": exec format error");
  }
}

// A start that fails once the command's process exists (here its output
// task cannot be made) ends that process at once and says that the command
// may have run; a start that fails before, as above, says nothing of it.
TEST(ProcessTest, AStartThatFailsOnceItsProcessExistsSaysTheCommandMayHaveRun) {
  testing::TempDir dir;
  std::exception_ptr before, after;
  try {
    start({.command = "true", .workspace = dir.path(), .cwd = "missing"});
  } catch (...) {
    before = std::current_exception();
  }
  EXPECT_FALSE(as<StartedThenStopped>(before)) << message(before);
  {
    testing::NoNewThreads no_threads;
    try {
      start({.command = "true", .workspace = dir.path()});
    } catch (...) {
      after = std::current_exception();
    }
  }
  const auto* stopped = as<StartedThenStopped>(after);
  ASSERT_TRUE(stopped) << message(after);
  EXPECT_TRUE(message(after).starts_with("start sh: ")) << message(after);
  EXPECT_TRUE(message(after).ends_with("; its process was stopped at once, but the command may have run; outcome "
                                       "remains unknown, never replay automatically"))
      << message(after);
  EXPECT_GT(stopped->ran(), 0ns);
}

TEST(ProcessTest, RunsInWorkingDirectory) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "b");
  Collector c;
  Result r = remoteexec::run(Context(), {.command = "pwd", .workspace = dir.path(), .cwd = "a/../b"}, c.func());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(c.out, dir / "b\n");
}

// A program named by a relative path is the one in the command's working
// directory, never one beside this program.
TEST(ProcessTest, RelativeProgramIsFoundInWorkingDirectory) {
  testing::TempDir dir;
  testing::writeScript(dir / "sub/tool", "echo tool \"$@\"\n");
  struct Case {
    std::string cwd, program, executable, error;
  } cases[] = {
      {"sub", "./tool", dir / "sub/tool", ""},
      {"", "sub/tool", dir / "sub/tool", ""},
      {"sub", "../sub/tool", dir / "sub/../sub/tool", ""},
      {"", "./tool", "", "find executable \"./tool\": stat " + dir / "tool" + ": no such file or directory"},
      {"..", "./tool", "", "command working directory escapes the workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd + " " + c.program);
    Collector out;
    Result r = remoteexec::run(Context(), {.argv = {c.program, "x"}, .workspace = dir.path(), .cwd = c.cwd}, out.func());
    EXPECT_EQ(message(r.err), c.error);
    EXPECT_EQ(out.out, c.error.empty() ? "tool x\n" : "");
    EXPECT_EQ(r.executable, c.executable);
  }
}

TEST(ProcessTest, OutputChunksAreInOrderAndNeverEmpty) {
  Collector c;
  Result r = remoteexec::run(Context(), {.command = "seq 1 30000; seq 1 20000 >&2; printf ''"}, c.func());
  ASSERT_EQ(r.exit_code, 0);
  std::string want_out, want_err;
  for (int i = 1; i <= 30000; ++i) want_out += std::to_string(i) + "\n";
  for (int i = 1; i <= 20000; ++i) want_err += std::to_string(i) + "\n";
  EXPECT_EQ(c.out, want_out);
  EXPECT_EQ(c.err, want_err);
  EXPECT_EQ(c.empty_chunks, 0);
  EXPECT_GT(c.chunks, 1);

  // Without a callback the output is read and dropped; the program is not stuck.
  r = remoteexec::run(Context(), {.command = "seq 1 200000"});
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessTest, StdinWriteAndClose) {
  Collector c;
  auto p = start({.use_stdin = true}, c.func());
  EXPECT_EQ(p->shell(), "sh");
  p->writeStdin("echo one\n");
  p->writeStdin("");
  p->writeStdin("echo two\n");
  p->closeStdin();
  try {
    p->writeStdin("echo late\n");
    FAIL() << "wrote after close";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "command stdin is not open");
  }
  EXPECT_NO_THROW(p->closeStdin());
  Result r = p->wait(Context(), 0ns);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(c.out, "one\ntwo\n");

  // Without use_stdin there is no pipe and the program reads end of file.
  Collector c2;
  auto q = start({.command = "cat; echo done"}, c2.func());
  EXPECT_THROW(q->writeStdin("x"), Error);
  EXPECT_EQ(q->wait(Context(), 0ns).exit_code, 0);
  EXPECT_EQ(c2.out, "done\n");
}

TEST(ProcessTest, CloseStdinEndsWriteToProgramThatDoesNotRead) {
  ShortGrace grace(200ms);
  Collector c;
  auto p = start({.use_stdin = true}, c.func());
  p->writeStdin("echo ready; sleep 60\n");
  ASSERT_TRUE(waitForOutput(c, "ready"));
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    try {
      p->writeStdin(std::string(4 << 20, 'x'));  // far more than a pipe holds
    } catch (const std::exception&) {
      failed = true;
    }
  });
  std::this_thread::sleep_for(100ms);
  p->closeStdin();
  writer.join();
  EXPECT_TRUE(failed);
  Context ctx;
  ctx.cancel();
  Result r = p->wait(ctx, 0ns);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.termination_verified);
}

// SIGINT ends a sleeping shell command at once: well inside a grace long
// enough that a loaded machine never reaches the kill that follows it.
TEST(ProcessTest, CancelEndsSleepAndVerifiesTree) {
  ShortGrace grace(60s);
  Collector c;
  auto p = start({.command = "echo started; sleep 60"}, c.func());
  ASSERT_TRUE(waitForOutput(c, "started"));
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto begin = std::chrono::steady_clock::now();
  Result r = p->wait(ctx, 0ns);
  auto took = std::chrono::steady_clock::now() - begin;
  canceller.join();
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.err, nullptr) << message(r.err);
  ASSERT_FALSE(r.process_tree.empty());
  EXPECT_TRUE(std::any_of(r.process_tree.begin(), r.process_tree.end(),
                          [&](const ProcessInfo& i) { return i.pid == r.pid && i.creation_time > 0; }));
  EXPECT_TRUE(r.termination_verified);
  EXPECT_TRUE(r.remaining_pids.empty());
  for (const auto& i : r.process_tree) EXPECT_FALSE(alive(i.pid)) << i.pid << " " << i.command;
}

TEST(ProcessTest, ProgramIgnoringSigintIsKilledAfterGrace) {
  ShortGrace grace(300ms);
  Collector c;
  auto p = start({.command = "trap '' INT; echo started; sleep 60; echo survived"}, c.func());
  ASSERT_TRUE(waitForOutput(c, "started"));
  Context ctx;
  ctx.cancel();
  Result r = p->wait(ctx, 0ns);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.err, nullptr) << message(r.err);
  EXPECT_GE(r.duration, 300ms);
  EXPECT_TRUE(r.termination_verified);
  EXPECT_EQ(c.stdoutText(), "started\n");
}

TEST(ProcessTest, TimeLimitGivesTimedOutResult) {
  ShortGrace grace(300ms);
  Result r = remoteexec::run(Context(), {.command = "sleep 60", .timeout = 200ms});
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(message(r.err), "context deadline exceeded");
  EXPECT_TRUE(is<DeadlineExceeded>(r.err));
  EXPECT_TRUE(r.termination_verified);

  // A deadline of the caller's context counts as a time limit too.
  r = remoteexec::run(Context().withTimeout(200ms), {.command = "sleep 60"});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(message(r.err), "context deadline exceeded");
}

// A grandchild that left the group (and the session) gets no SIGINT and no
// group SIGKILL; the recorded tree still finds and kills it.
TEST(ProcessTest, GrandchildInOwnGroupIsKilledThroughRecordedTree) {
  ShortGrace grace(300ms);
  Collector c;
  auto p = start({.command = "setsid sleep 60 & echo $!; wait"}, c.func());
  ASSERT_TRUE(waitForOutput(c, "\n"));
  int grandchild = std::stoi(c.stdoutText());
  // Wait until setsid has taken effect.
  for (int i = 0; i < 200; ++i) {
    auto st = readProcStat(grandchild);
    if (st && st->pgrp == grandchild) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(readProcStat(grandchild)->pgrp, grandchild);
  Context ctx;
  ctx.cancel();
  Result r = p->wait(ctx, 0ns);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(std::any_of(r.process_tree.begin(), r.process_tree.end(),
                          [&](const ProcessInfo& i) { return i.pid == grandchild; }));
  EXPECT_TRUE(r.termination_verified) << ::testing::PrintToString(r.remaining_pids);
  EXPECT_FALSE(alive(grandchild));
}

// The outcome comes with the command's exit: a descendant that holds the
// output pipes, idle or writing, does not keep it waiting, every byte the
// command wrote before its exit is delivered, and nothing is delivered
// after the outcome.
TEST(ProcessTest, OutcomeComesWithTheExitWhateverHoldsThePipes) {
  struct Case {
    const char* name;
    std::string command;
    bool holder_dies;  // of the broken pipe once the outcome is in
  } cases[] = {
      {"idle holder", "sleep infinity & echo $!; seq 1 50000", false},
      {"writing holder", "(while echo tick; do :; done) & echo $!; seq 1 50000", true},
  };
  std::string expected_seq;
  for (int i = 1; i <= 50000; ++i) expected_seq += std::to_string(i) + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string out;
    bool returned = false, late = false;
    Result r = remoteexec::run(Context(), {.command = c.command}, [&](std::string_view, std::string chunk) {
      std::lock_guard lock(mu);
      if (returned) late = true;
      out += chunk;
    });
    std::string seen;
    {
      std::lock_guard lock(mu);
      returned = true;
      seen = out;
    }
    // The writer's lines may fall anywhere, even inside a line of seq's.
    for (size_t pos; (pos = seen.find("tick\n")) != std::string::npos;) seen.erase(pos, 5);
    size_t first = seen.find('\n');
    int holder = std::stoi(seen.substr(0, first));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.err) << message(r.err);
    EXPECT_LT(r.duration, 30s);
    EXPECT_EQ(seen.substr(first + 1), expected_seq) << "the command's own output is whole";
    if (c.holder_dies) {
      EXPECT_TRUE(zorv::testing::eventually([&] { return !alive(holder); })) << "the broken pipe ends the writer";
    } else {
      EXPECT_TRUE(alive(holder)) << "an idle holder is left alone";
    }
    ::kill(holder, SIGKILL);
    std::lock_guard lock(mu);
    EXPECT_FALSE(late) << "output delivered after the outcome";
  }
}

// A command whose output is awaited ends with the last holder of its
// output, as over a remote shell: the outcome waits while a descendant, in
// the command's group or in a session of its own, holds it after the
// command exited, and stopping the command ends those holders too.
TEST(ProcessTest, AwaitedOutputHoldsTheOutcomeAndTheStopEndsItsHolders) {
  ShortGrace grace(300ms);
  for (const char* command : {"sleep infinity & echo $!", "setsid sleep infinity & echo $!"}) {
    SCOPED_TRACE(command);
    Collector c;
    auto p = start({.command = command, .await_output = true}, c.func());
    ASSERT_TRUE(waitForOutput(c, "\n"));
    int holder = std::stoi(c.stdoutText());
    // The shell has exited; only the holder keeps the outcome back.
    ASSERT_TRUE(zorv::testing::eventually([&] { return !alive(p->pid()); }));
    Context ctx;
    ctx.cancel();
    Result r = p->wait(ctx, 0ns);
    EXPECT_TRUE(r.cancelled) << "the outcome came while the output was held";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, nullptr) << message(r.err);
    EXPECT_TRUE(std::any_of(r.process_tree.begin(), r.process_tree.end(),
                            [&](const ProcessInfo& i) { return i.pid == holder; }));
    EXPECT_TRUE(r.termination_verified) << ::testing::PrintToString(r.remaining_pids);
    EXPECT_FALSE(alive(holder));
    if (alive(holder)) ::kill(holder, SIGKILL);
  }
}

// A command that ends by itself names what it left running: its group's
// members, and the holders of output that was let go while held, found
// while its group id still names only its processes. Nothing is signalled.
// The same as a child subreaper, which looks for them only when it adopted
// an orphan or the output was held.
TEST(ProcessTest, ProcessesLeftRunningAreNamedAtTheEnd) {
  struct Case {
    const char* command;
    bool await_output;
  } cases[] = {
      {"sleep infinity >/dev/null 2>&1 & echo $!", true},
      {"sleep infinity & echo $!", false},
      {"setsid sleep infinity & echo $!", false},
  };
  for (bool subreaper : {false, true}) {
    SCOPED_TRACE(subreaper ? "as a subreaper" : "as no subreaper");
    if (subreaper) zorv::becomeSubreaper();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      Collector out;
      Result r = remoteexec::run(Context(), {.command = c.command, .await_output = c.await_output}, out.func());
      int left = std::stoi(out.stdoutText());
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_FALSE(r.cancelled);
      EXPECT_FALSE(r.termination_verified);
      EXPECT_EQ(r.remaining_pids, std::vector<int>{left});
      std::vector<int> tree;
      for (const auto& i : r.process_tree) tree.push_back(i.pid);
      EXPECT_EQ(tree, (std::vector<int>{std::min(r.pid, left), std::max(r.pid, left)}));
      EXPECT_TRUE(alive(left));
      ::kill(left, SIGKILL);
    }
    // A command that leaves nothing has neither.
    Result r = remoteexec::run(Context(), {.command = "true & wait; echo done"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.process_tree.empty());
    EXPECT_TRUE(r.remaining_pids.empty());
  }
}

// A process that was running before the command and is handed its output
// over a Unix socket (an ssh master serving an ssh inside the command, a
// tmux server) is not the command's: a stop leaves it and its children
// alone, and a command that ends by itself does not name it.
TEST(ProcessTest, AHolderStartedBeforeTheCommandIsNotItsProcess) {
  ShortGrace grace(300ms);
  zorv::testing::TempDir dir;
  const std::string sock = dir / "holder.sock";
  // Hands its standard output to the holder, as `ssh -o ControlMaster=auto` does.
  const std::string hand_over = "python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); "
                                "socket.send_fds(s, [b\"x\"], [1]); s.recv(1)' " + sock;
  struct Case {
    const char* name;
    std::string command;
    bool stop;
  } cases[] = {
      {"stopped", hand_over + "; echo handed; sleep infinity", true},
      {"ended by itself", hand_over + "; echo handed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sock);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    // The holder: takes the descriptor, answers, and keeps it until killed.
    pid_t holder = ::fork();
    if (holder == 0) {
      int conn = ::accept(listener.get(), nullptr, nullptr);
      char byte;
      char control[CMSG_SPACE(sizeof(int))];
      iovec iov{&byte, 1};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (conn < 0 || ::recvmsg(conn, &msg, 0) != 1 || ::write(conn, "k", 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ASSERT_GT(holder, 0);
    ScopeExit end_holder([&] {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    });
    listener.reset();
    // The command starts after the holder, as /proc tells start times apart:
    // in clock ticks since boot.
    auto holder_start = readProcStat(holder).value().start_ticks;
    ASSERT_TRUE(zorv::testing::eventually([&] {
      timespec now{};
      ::clock_gettime(CLOCK_BOOTTIME, &now);
      auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
      return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000 >
             holder_start;
    }, 5s, 1ms));

    Collector out;
    auto p = start({.command = c.command, .await_output = c.stop}, out.func());
    ASSERT_TRUE(zorv::testing::eventually([&] { return out.stdoutText().find("handed\n") != std::string::npos; }))
        << "the holder did not take the output";
    Context ctx;
    if (c.stop) ctx.cancel();
    Result r = p->wait(ctx, 0ns);
    EXPECT_EQ(r.cancelled, c.stop);
    for (const auto& i : r.process_tree) {
      EXPECT_NE(i.pid, holder) << "the holder was taken for the command's";
    }
    EXPECT_EQ(std::count(r.remaining_pids.begin(), r.remaining_pids.end(), holder), 0);
    if (c.stop) {
      EXPECT_TRUE(r.termination_verified) << ::testing::PrintToString(r.remaining_pids);
    }
    EXPECT_TRUE(alive(holder)) << "the stop ended a process that was not the command's";
  }
}

TEST(ProcessTest, NoDescriptorLeaksIntoCommands) {
  // Descriptors this program holds without close-on-exec must stay here.
  int leaky = ::open("/dev/null", O_RDONLY);
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  ASSERT_GE(leaky, 0);
  Collector c;
  Result r = remoteexec::run(Context(), {.command = "ls /proc/$$/fd; true", .use_stdin = false}, c.func());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(c.out, "0\n1\n2\n");
  Collector c2;
  auto p = start({.use_stdin = true}, c2.func());
  p->writeStdin("ls /proc/$$/fd; true\n");
  p->closeStdin();
  EXPECT_EQ(p->wait(Context(), 0ns).exit_code, 0);
  EXPECT_EQ(c2.out, "0\n1\n2\n");
  ::close(leaky);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
}

TEST(ProcessTest, IgnoredSignalsAreNotInherited) {
  struct sigaction ign {}, old_int {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old_int);
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  Collector c;
  Result r = remoteexec::run(Context(), {.command = "grep -E '^Sig(Ign|Blk)' /proc/self/status"}, c.func());
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(r.exit_code, 0);
  auto mask = [&](const std::string& key) {
    auto pos = c.out.find(key + ":\t");
    return pos == std::string::npos ? ~0ULL : std::stoull(c.out.substr(pos + key.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0U);
  EXPECT_EQ(mask("SigIgn") & ((1ULL << (SIGINT - 1)) | (1ULL << (SIGPIPE - 1))), 0U);
}

}  // namespace
}  // namespace zorv::remoteexec
