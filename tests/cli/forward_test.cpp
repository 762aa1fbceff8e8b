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
  struct Case {
    std::string name;
    std::string stream;
    bool json;
    std::string out, err;
  };
  const Case cases[] = {
      {"an error mid-stream", listening + failed, false, text, "error: client connection lost\n"},
      {"an error mid-stream, --json", listening + failed, true, listening + failed,
       R"({"error":"client connection lost","type":"error"})"
       "\n"},
      {"the daemon stopping", listening, false, text, "error: unexpected EOF\n"},
      {"the daemon stopping, --json", listening, true, listening,
       R"({"error":"unexpected EOF","type":"error"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon d([&](const TestRequest&) { return eventStream(c.stream, ""); });
    std::vector<std::string> args{"forward", "box", "--local", "127.0.0.1:15432", "--remote", "localhost:5432"};
    if (c.json) args.insert(args.begin(), "--json");
    auto r = runRoot(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    auto reqs = d.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path(), "/v12/control/forward");
    EXPECT_EQ(reqs[0].body, R"({"client":"box","local":"127.0.0.1:15432","remote":"localhost:5432"})");
  }
}

}  // namespace
}  // namespace zorv::cli
