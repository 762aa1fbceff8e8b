// `zorv forward` against a scripted daemon: no envelope ends a forward well,
// so whatever ends its stream is a failure the user sees.
#include <gtest/gtest.h>

#include "cli/testing.h"
#include "cli/fake_daemon.h"

namespace zorv::cli {
namespace {

using testing::event;
using testing::eventStream;
using testing::FakeDaemon;
using testing::runRoot;
using zorv::testing::TestRequest;

TEST(Forward, AnErrorOrTheEndOfTheStreamEndsTheCommand) {
  const std::string listening =
      event("forward.listening", R"({"local":"127.0.0.1:15432","remote":"localhost:5432"})", "");
  const std::string failed = event("error", R"({"message":"client connection lost"})", "");
  const std::string text = "Forwarding 127.0.0.1:15432 to localhost:5432. Press Ctrl-C to stop.\n";
  const std::string ended = "the connection to the parent daemon ended (the daemon stopped or restarted); ";
  struct Case {
    std::string name;
    std::string stream;
    bool json;
    bool daemon_gone;  // no daemon runs once the stream has ended
    std::string out, err;
  };
  const Case cases[] = {
      {"an error mid-stream", listening + failed, false, false, text, "error: client connection lost\n"},
      {"an error mid-stream, --json", listening + failed, true, false, listening + failed,
       R"({"error":"client connection lost","type":"error"})"
       "\n"},
      {"the daemon restarting", listening, false, false, text,
       "error: " + ended + "run `zorv forward box --local 127.0.0.1:15432 --remote localhost:5432` again\n"},
      {"the daemon restarting, --json", listening, true, false, listening,
       dumpJson(Json{{"error", ended + "run `zorv --json forward box --local 127.0.0.1:15432 --remote "
                                       "localhost:5432` again"},
                     {"type", "error"}}) +
           "\n"},
      {"the daemon stopping", listening, false, true, text,
       "error: " + ended +
           "start it with `zorv parent run`, then run `zorv forward box --local 127.0.0.1:15432 --remote "
           "localhost:5432` again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon d([&](const TestRequest&) {
      if (c.daemon_gone) testing::saveKilledDaemonRuntime();
      return eventStream(c.stream, "");
    });
    std::vector<std::string> args{"forward", "box", "--local", "127.0.0.1:15432", "--remote", "localhost:5432"};
    if (c.json) args.insert(args.begin(), "--json");
    auto r = runRoot(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // An error may be followed by a look at whether the daemon still answers.
    auto reqs = d.server.requests();
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path(), "/v12/control/forward");
    for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].path(), "/v12/control/health");
    EXPECT_EQ(reqs[0].body, R"({"client":"box","local":"127.0.0.1:15432","remote":"localhost:5432"})");
  }
}

}  // namespace
}  // namespace zorv::cli
