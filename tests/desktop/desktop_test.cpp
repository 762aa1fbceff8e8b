#include "desktop/desktop.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "screencap/screencap.h"
#include "support/script.h"
#include "support/temp_env.h"

namespace zorv::desktop {
namespace {

std::string check(const InputAction& a) {
  try {
    ValidateInput(a);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(DesktopTest, Capabilities) {
  EXPECT_EQ(ValidateCapabilities({" Screen ", "screen", "UI"}), (std::vector<std::string>{"screen", "ui"}));
  EXPECT_EQ(ValidateCapabilities({"clipboard", "INPUT"}), (std::vector<std::string>{"clipboard", "input"}));
  auto error = [](std::vector<std::string> names) {
    try {
      ValidateCapabilities(names);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error({}), "at least one desktop capability is required");
  EXPECT_EQ(error({""}), "unsupported desktop capability \"\"");
  EXPECT_EQ(error({"screen", " Mouse "}), "unsupported desktop capability \"mouse\"");
}

TEST(DesktopTest, InputActions) {
  const std::string coords = "mouse coordinates must fit Windows signed 32-bit coordinates";
  const std::string interval = "input interval must be between 0 and 10000 milliseconds";
  const std::string too_long = "typed input interval would exceed the five-minute action limit";
  struct Case {
    const char* name;
    InputAction a;
    std::string want;
  };
  std::vector<Case> cases = {
      {"one key", {.Kind = "key", .Keys = {"ctrl"}}, ""},
      {"16 keys", {.Kind = " KEY ", .Keys = std::vector<std::string>(16, "a")}, ""},
      {"17 keys", {.Kind = "key", .Keys = std::vector<std::string>(17, "a")}, "key action requires between 1 and 16 keys"},
      {"no keys", {.Kind = "key"}, "key action requires between 1 and 16 keys"},
      {"move too far", {.Kind = "move", .X = 2147483648LL}, coords},
      {"move lowest", {.Kind = "move", .X = -2147483648LL, .Y = 2147483647LL}, ""},
      {"move below", {.Kind = "move", .Y = -2147483649LL}, coords},
      {"click count 0", {.Kind = "click", .Button = "left"}, "click count must be between 1 and 10"},
      {"click count 11", {.Kind = "click", .Button = "left", .Count = 11}, "click count must be between 1 and 10"},
      {"click LEFT", {.Kind = "click", .Button = " LEFT ", .Count = 2}, ""},
      {"click no button", {.Kind = "click", .Count = 1}, "mouse button must be left, right, middle, x1, or x2"},
      {"click x3", {.Kind = "click", .Button = "x3", .Count = 1}, "mouse button must be left, right, middle, x1, or x2"},
      {"unpositioned ignores coords", {.Kind = "click", .X = 1LL << 40, .Button = "x2", .Count = 1}, ""},
      {"positioned checks coords",
       {.Kind = "click", .X = 1LL << 40, .Positioned = true, .Button = "x1", .Count = 1},
       coords},
      {"scroll", {.Kind = "scroll", .DeltaY = -3}, ""},
      {"scroll zero", {.Kind = "scroll"}, "scroll requires a nonzero delta"},
      {"scroll huge", {.Kind = "scroll", .DeltaX = 1LL << 31}, "scroll deltas must fit signed 32-bit values"},
      {"type empty", {.Kind = "type"}, "typed text must not be empty"},
      {"type 1 MiB", {.Kind = "type", .Text = std::string(1 << 20, 'a')}, ""},
      {"type over 1 MiB", {.Kind = "type", .Text = std::string((1 << 20) + 1, 'a')}, "typed text exceeds the 1 MiB limit"},
      {"type 5 minutes exactly", {.Kind = "type", .Text = std::string(30000, 'a'), .IntervalMS = 10}, ""},
      {"type over 5 minutes", {.Kind = "type", .Text = std::string(30000, 'a'), .IntervalMS = 11}, too_long},
      // A character outside the BMP counts as two UTF-16 units, an invalid byte as one.
      {"astral counts twice", {.Kind = "type", .Text = std::string(15000 * 4, 'x'), .IntervalMS = 5}, ""},
      {"emoji", {.Kind = "type", .Text = [] {
                   std::string s;
                   for (int i = 0; i < 15001; ++i) s += "\xF0\x9F\x98\x80";
                   return s;
                 }(),
                 .IntervalMS = 10},
       too_long},
      {"emoji at limit", {.Kind = "type", .Text = [] {
                            std::string s;
                            for (int i = 0; i < 15000; ++i) s += "\xF0\x9F\x98\x80";
                            return s;
                          }(),
                          .IntervalMS = 10},
       ""},
      {"invalid bytes once each", {.Kind = "type", .Text = std::string(30000, '\xFF'), .IntervalMS = 10}, ""},
      {"interval negative", {.Kind = "move", .IntervalMS = -1}, interval},
      {"interval 10001", {.Kind = "key", .Keys = {"a"}, .IntervalMS = 10001}, interval},
      {"interval 10000", {.Kind = "key", .Keys = {"a"}, .IntervalMS = 10000}, ""},
      {"drag", {.Kind = " Drag "}, "unsupported input action \"drag\""},
      {"move ignores text", {.Kind = "move", .Text = std::string(2 << 20, 'a')}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.a), c.want);
  }
}

TEST(DesktopTest, UIRequests) {
  auto run = [](UIRequest req) {
    UIOutcome o = RunUI(Context(), req);
    return std::make_pair(o.Result, message_of(o.Err));
  };
  const std::string windows_only = "semantic UI automation is currently supported only on Windows child machines";
  struct Case {
    UIRequest req;
    std::string want;
  };
  std::vector<Case> cases = {
      {{.Operation = "find", .Max = 1001}, "UI result limit cannot exceed 1000"},
      {{.Operation = "Nope", .Max = 1001}, "UI result limit cannot exceed 1000"},
      {{.Operation = "Find"}, "unsupported UI operation \"Find\""},
      {{.Operation = "invoke", .Selector = {.Contains = true}}, "a UI selector is required for this operation"},
      {{.Operation = "read", .Selector = {.Name = "  "}}, "a UI selector is required for this operation"},
      {{.Operation = "launch", .Executable = "   "}, "executable is required"},
      {{.Operation = "find", .Value = std::string((1 << 20) + 1, 'v')}, "UI value exceeds the 1 MiB limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.Operation);
    auto [result, err] = run(c.req);
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(result.Operation, "");
  }
  for (const UIRequest& ok : {UIRequest{.Operation = "find"}, UIRequest{.Operation = "inspect", .Max = 1000},
                              UIRequest{.Operation = "set-value", .Selector = {.ProcessID = 42}},
                              UIRequest{.Operation = "assert-text", .Selector = {.ClassName = "Edit"}},
                              UIRequest{.Operation = "launch", .Executable = "notepad.exe"}}) {
    SCOPED_TRACE(ok.Operation);
    auto [result, err] = run(ok);
    EXPECT_EQ(err, windows_only);
    EXPECT_EQ(result.Operation, ok.Operation);
    EXPECT_GE(result.DurationMS, 0);
    EXPECT_TRUE(result.Elements.empty());
  }
  EXPECT_TRUE(UISelector{.Contains = true}.Empty());
  EXPECT_FALSE(UISelector{.AutomationID = "x"}.Empty());
}

TEST(DesktopTest, PlatformRefusals) {
  auto message = [](auto f) {
    try {
      f();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message([] { ApplyInput({.Kind = "key", .Keys = {"a"}}); }),
            "desktop input is currently supported only on Windows child machines");
  const std::string clip = "clipboard control is currently supported only on Windows child machines";
  EXPECT_EQ(message([] { ReadClipboard(); }), clip);
  EXPECT_EQ(message([] { WriteClipboard("x"); }), clip);
  EXPECT_EQ(message([] { ClearClipboard(); }), clip);
}

// "screen" is offered where a display is set and the capture program is
// there; nothing is captured to decide it.
TEST(DesktopTest, ScreenCapabilityFollowsCapture) {
  testing::TempDir dir;
  testing::ScopedEnv display("DISPLAY", ":77");
  std::string good = testing::write_script(dir / "import", "eval last=\\${$#}; printf png > \"${last#png:}\"");
  screencap::SetBackend(screencap::X11Backend(good));
  EXPECT_EQ(PlatformCapabilities(Context()), std::vector<std::string>{"screen"});
  screencap::SetBackend(screencap::X11Backend(dir / "missing-import"));
  EXPECT_EQ(PlatformCapabilities(Context()), std::vector<std::string>{});
  screencap::SetBackend(screencap::X11Backend(good));
  {
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(PlatformCapabilities(Context()), std::vector<std::string>{});
  }
  screencap::SetBackend(nullptr);
}

}  // namespace
}  // namespace zorv::desktop
