#include "remoteexec/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/error.h"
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
  std::string stdout_text() {
    std::lock_guard lock(mu);
    return out;
  }
};

// Short stop timings, restored afterwards.
class ShortGrace {
 public:
  explicit ShortGrace(std::chrono::milliseconds grace) : old_(CurrentSettings()) {
    Settings s = old_;
    s.interrupt_grace = grace;
    s.kill_grace = grace;
    s.recheck_delay = 10ms;
    SetSettings(s);
  }
  ~ShortGrace() { SetSettings(old_); }

 private:
  Settings old_;
};

// Waits until the collected standard output holds text.
bool wait_for_output(Collector& c, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (c.stdout_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool alive(int pid) {
  auto st = read_proc_stat(pid);
  return st && st->state != 'Z';
}

std::string message(const std::exception_ptr& e) { return message_of(e); }

TEST(ProcessTest, ExitStatusAndSignal) {
  Context ctx;
  Result r = remoteexec::Run(ctx, {.Command = "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_FALSE(r.Cancelled);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Err, nullptr);
  EXPECT_TRUE(r.ProcessTree.empty());
  EXPECT_FALSE(r.TerminationVerified);
  EXPECT_EQ(r.Shell, "sh");
  EXPECT_EQ(r.Executable, "/bin/sh");
  EXPECT_GT(r.PID, 0);
  EXPECT_GT(r.Duration.count(), 0);

  r = remoteexec::Run(ctx, {.Command = "kill -TERM $$; sleep 5"});
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Err, nullptr);
  EXPECT_FALSE(r.Cancelled);

  r = remoteexec::Run(ctx, {.Argv = {"true"}});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Shell, "");
}

TEST(ProcessTest, StartFailures) {
  Context ctx;
  Result r = remoteexec::Run(ctx, {.Command = "echo hi", .Shell = "bash"});
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(message(r.Err), "unsupported shell \"bash\"; use auto, powershell, cmd, or sh");
  EXPECT_EQ(r.PID, 0);

  testing::TempDir dir;
  try {
    Start({.Command = "echo hi", .Workspace = dir.path(), .Cwd = "missing"});
    FAIL() << "started in a missing directory";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "start sh: chdir " + dir.path() + "/missing: no such file or directory");
  }

  // An executable file that is no program: the exec itself fails.
  std::string junk = testing::write_file(dir / "junk", "\x7f\x01garbage", 0755);
  try {
    Start({.Argv = {junk}});
    FAIL() << "started a file that is no program";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "start junk: fork/exec " + junk + ": exec format error");
  }
}

TEST(ProcessTest, RunsInWorkingDirectory) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "b");
  Collector c;
  Result r = remoteexec::Run(Context(), {.Command = "pwd", .Workspace = dir.path(), .Cwd = "a/../b"}, c.func());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(c.out, dir / "b\n");
}

TEST(ProcessTest, OutputChunksAreInOrderAndNeverEmpty) {
  Collector c;
  Result r = remoteexec::Run(Context(), {.Command = "seq 1 30000; seq 1 20000 >&2; printf ''"}, c.func());
  ASSERT_EQ(r.ExitCode, 0);
  std::string want_out, want_err;
  for (int i = 1; i <= 30000; ++i) want_out += std::to_string(i) + "\n";
  for (int i = 1; i <= 20000; ++i) want_err += std::to_string(i) + "\n";
  EXPECT_EQ(c.out, want_out);
  EXPECT_EQ(c.err, want_err);
  EXPECT_EQ(c.empty_chunks, 0);
  EXPECT_GT(c.chunks, 1);

  // Without a callback the output is read and dropped; the program is not stuck.
  r = remoteexec::Run(Context(), {.Command = "seq 1 200000"});
  EXPECT_EQ(r.ExitCode, 0);
}

TEST(ProcessTest, StdinWriteAndClose) {
  Collector c;
  auto p = Start({.Stdin = true}, c.func());
  EXPECT_EQ(p->shell(), "sh");
  p->WriteStdin("echo one\n");
  p->WriteStdin("");
  p->WriteStdin("echo two\n");
  p->CloseStdin();
  try {
    p->WriteStdin("echo late\n");
    FAIL() << "wrote after close";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "command stdin is not open");
  }
  EXPECT_NO_THROW(p->CloseStdin());
  Result r = p->Wait(Context(), 0ns);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(c.out, "one\ntwo\n");

  // Without Stdin there is no pipe and the program reads end of file.
  Collector c2;
  auto q = Start({.Command = "cat; echo done"}, c2.func());
  EXPECT_THROW(q->WriteStdin("x"), Error);
  EXPECT_EQ(q->Wait(Context(), 0ns).ExitCode, 0);
  EXPECT_EQ(c2.out, "done\n");
}

TEST(ProcessTest, CloseStdinEndsWriteToProgramThatDoesNotRead) {
  ShortGrace grace(200ms);
  Collector c;
  auto p = Start({.Stdin = true}, c.func());
  p->WriteStdin("echo ready; sleep 60\n");
  ASSERT_TRUE(wait_for_output(c, "ready"));
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    try {
      p->WriteStdin(std::string(4 << 20, 'x'));  // far more than a pipe holds
    } catch (const std::exception&) {
      failed = true;
    }
  });
  std::this_thread::sleep_for(100ms);
  p->CloseStdin();
  writer.join();
  EXPECT_TRUE(failed);
  Context ctx;
  ctx.cancel();
  Result r = p->Wait(ctx, 0ns);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_TRUE(r.TerminationVerified);
}

// The real timings: SIGINT ends a sleeping shell command at once, well
// inside the 3-second grace.
TEST(ProcessTest, CancelEndsSleepAndVerifiesTree) {
  Collector c;
  auto p = Start({.Command = "echo started; sleep 60"}, c.func());
  ASSERT_TRUE(wait_for_output(c, "started"));
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto begin = std::chrono::steady_clock::now();
  Result r = p->Wait(ctx, 0ns);
  auto took = std::chrono::steady_clock::now() - begin;
  canceller.join();
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Err, nullptr) << message(r.Err);
  ASSERT_FALSE(r.ProcessTree.empty());
  EXPECT_TRUE(std::any_of(r.ProcessTree.begin(), r.ProcessTree.end(),
                          [&](const ProcessInfo& i) { return i.PID == r.PID && i.CreationTime > 0; }));
  EXPECT_TRUE(r.TerminationVerified);
  EXPECT_TRUE(r.RemainingPIDs.empty());
  for (const auto& i : r.ProcessTree) EXPECT_FALSE(alive(i.PID)) << i.PID << " " << i.Command;
}

TEST(ProcessTest, ProgramIgnoringSigintIsKilledAfterGrace) {
  ShortGrace grace(300ms);
  Collector c;
  auto p = Start({.Command = "trap '' INT; echo started; sleep 60; echo survived"}, c.func());
  ASSERT_TRUE(wait_for_output(c, "started"));
  Context ctx;
  ctx.cancel();
  Result r = p->Wait(ctx, 0ns);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Err, nullptr) << message(r.Err);
  EXPECT_GE(r.Duration, 300ms);
  EXPECT_TRUE(r.TerminationVerified);
  EXPECT_EQ(c.stdout_text(), "started\n");
}

TEST(ProcessTest, TimeLimitGivesTimedOutResult) {
  ShortGrace grace(300ms);
  Result r = remoteexec::Run(Context(), {.Command = "sleep 60", .Timeout = 200ms});
  EXPECT_TRUE(r.Cancelled);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(message(r.Err), "context deadline exceeded");
  EXPECT_TRUE(is<DeadlineExceeded>(r.Err));
  EXPECT_TRUE(r.TerminationVerified);

  // A deadline of the caller's context counts as a time limit too.
  r = remoteexec::Run(Context().with_timeout(200ms), {.Command = "sleep 60"});
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(message(r.Err), "context deadline exceeded");
}

// A grandchild that left the group (and the session) gets no SIGINT and no
// group SIGKILL; the recorded tree still finds and kills it.
TEST(ProcessTest, GrandchildInOwnGroupIsKilledThroughRecordedTree) {
  ShortGrace grace(300ms);
  Collector c;
  auto p = Start({.Command = "setsid sleep 60 & echo $!; wait"}, c.func());
  ASSERT_TRUE(wait_for_output(c, "\n"));
  int grandchild = std::stoi(c.stdout_text());
  // Wait until setsid has taken effect.
  for (int i = 0; i < 200; ++i) {
    auto st = read_proc_stat(grandchild);
    if (st && st->pgrp == grandchild) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(read_proc_stat(grandchild)->pgrp, grandchild);
  Context ctx;
  ctx.cancel();
  Result r = p->Wait(ctx, 0ns);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_TRUE(std::any_of(r.ProcessTree.begin(), r.ProcessTree.end(),
                          [&](const ProcessInfo& i) { return i.PID == grandchild; }));
  EXPECT_TRUE(r.TerminationVerified) << ::testing::PrintToString(r.RemainingPIDs);
  EXPECT_FALSE(alive(grandchild));
}

TEST(ProcessTest, DescendantHoldingOutputDelaysOutcome) {
  Collector c;
  Result r = remoteexec::Run(Context(), {.Command = "(sleep 0.3; echo late) & echo early"}, c.func());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_GE(r.Duration, 250ms);
  EXPECT_EQ(c.out, "early\nlate\n");
}

TEST(ProcessTest, NoDescriptorLeaksIntoCommands) {
  // Descriptors this program holds without close-on-exec must stay here.
  int leaky = ::open("/dev/null", O_RDONLY);
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  ASSERT_GE(leaky, 0);
  Collector c;
  Result r = remoteexec::Run(Context(), {.Command = "ls /proc/$$/fd; true", .Stdin = false}, c.func());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(c.out, "0\n1\n2\n");
  Collector c2;
  auto p = Start({.Stdin = true}, c2.func());
  p->WriteStdin("ls /proc/$$/fd; true\n");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(Context(), 0ns).ExitCode, 0);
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
  Result r = remoteexec::Run(Context(), {.Command = "grep -E '^Sig(Ign|Blk)' /proc/self/status"}, c.func());
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(r.ExitCode, 0);
  auto mask = [&](const std::string& key) {
    auto pos = c.out.find(key + ":\t");
    return pos == std::string::npos ? ~0ULL : std::stoull(c.out.substr(pos + key.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0U);
  EXPECT_EQ(mask("SigIgn") & ((1ULL << (SIGINT - 1)) | (1ULL << (SIGPIPE - 1))), 0U);
}

}  // namespace
}  // namespace zorv::remoteexec
