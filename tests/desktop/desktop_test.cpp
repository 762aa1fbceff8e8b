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
    validateInput(a);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(DesktopTest, Capabilities) {
  EXPECT_EQ(validateCapabilities({" Screen ", "screen", "UI"}), (std::vector<std::string>{"screen", "ui"}));
  EXPECT_EQ(validateCapabilities({"clipboard", "INPUT"}), (std::vector<std::string>{"clipboard", "input"}));
  auto error = [](std::vector<std::string> names) {
    try {
      validateCapabilities(names);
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
      {"one key", {.kind = "key", .keys = {"ctrl"}}, ""},
      {"16 keys", {.kind = " KEY ", .keys = std::vector<std::string>(16, "a")}, ""},
      {"17 keys", {.kind = "key", .keys = std::vector<std::string>(17, "a")}, "key action requires between 1 and 16 keys"},
      {"no keys", {.kind = "key"}, "key action requires between 1 and 16 keys"},
      {"move too far", {.kind = "move", .x = 2147483648LL}, coords},
      {"move lowest", {.kind = "move", .x = -2147483648LL, .y = 2147483647LL}, ""},
      {"move below", {.kind = "move", .y = -2147483649LL}, coords},
      {"click count 0", {.kind = "click", .button = "left"}, "click count must be between 1 and 10"},
      {"click count 11", {.kind = "click", .button = "left", .count = 11}, "click count must be between 1 and 10"},
      {"click LEFT", {.kind = "click", .button = " LEFT ", .count = 2}, ""},
      {"click no button", {.kind = "click", .count = 1}, "mouse button must be left, right, middle, x1, or x2"},
      {"click x3", {.kind = "click", .button = "x3", .count = 1}, "mouse button must be left, right, middle, x1, or x2"},
      {"unpositioned ignores coords", {.kind = "click", .x = 1LL << 40, .button = "x2", .count = 1}, ""},
      {"positioned checks coords",
       {.kind = "click", .x = 1LL << 40, .positioned = true, .button = "x1", .count = 1},
       coords},
      {"scroll", {.kind = "scroll", .delta_y = -3}, ""},
      {"scroll zero", {.kind = "scroll"}, "scroll requires a nonzero delta"},
      {"scroll huge", {.kind = "scroll", .delta_x = 1LL << 31}, "scroll deltas must fit signed 32-bit values"},
      {"type empty", {.kind = "type"}, "typed text must not be empty"},
      {"type 1 MiB", {.kind = "type", .text = std::string(1 << 20, 'a')}, ""},
      {"type over 1 MiB", {.kind = "type", .text = std::string((1 << 20) + 1, 'a')}, "typed text exceeds the 1 MiB limit"},
      {"type 5 minutes exactly", {.kind = "type", .text = std::string(30000, 'a'), .interval_ms = 10}, ""},
      {"type over 5 minutes", {.kind = "type", .text = std::string(30000, 'a'), .interval_ms = 11}, too_long},
      // A character outside the BMP counts as two UTF-16 units, an invalid byte as one.
      {"astral counts twice", {.kind = "type", .text = std::string(15000 * 4, 'x'), .interval_ms = 5}, ""},
      {"emoji", {.kind = "type", .text = [] {
                   std::string s;
                   for (int i = 0; i < 15001; ++i) s += "\xF0\x9F\x98\x80";
                   return s;
                 }(),
                 .interval_ms = 10},
       too_long},
      {"emoji at limit", {.kind = "type", .text = [] {
                            std::string s;
                            for (int i = 0; i < 15000; ++i) s += "\xF0\x9F\x98\x80";
                            return s;
                          }(),
                          .interval_ms = 10},
       ""},
      {"invalid bytes once each", {.kind = "type", .text = std::string(30000, '\xFF'), .interval_ms = 10}, ""},
      {"interval negative", {.kind = "move", .interval_ms = -1}, interval},
      {"interval 10001", {.kind = "key", .keys = {"a"}, .interval_ms = 10001}, interval},
      {"interval 10000", {.kind = "key", .keys = {"a"}, .interval_ms = 10000}, ""},
      {"drag", {.kind = " Drag "}, "unsupported input action \"drag\""},
      {"move ignores text", {.kind = "move", .text = std::string(2 << 20, 'a')}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.a), c.want);
  }
}

TEST(DesktopTest, UIRequests) {
  auto run = [](UIRequest req) {
    UIOutcome o = runUi(Context(), req);
    return std::make_pair(o.result, messageOf(o.err));
  };
  const std::string windows_only = "semantic UI automation is currently supported only on Windows child machines";
  struct Case {
    UIRequest req;
    std::string want;
  };
  std::vector<Case> cases = {
      {{.operation = "find", .max = 1001}, "UI result limit cannot exceed 1000"},
      {{.operation = "Nope", .max = 1001}, "UI result limit cannot exceed 1000"},
      {{.operation = "Find"}, "unsupported UI operation \"Find\""},
      {{.operation = "invoke", .selector = {.contains = true}}, "a UI selector is required for this operation"},
      {{.operation = "read", .selector = {.name = "  "}}, "a UI selector is required for this operation"},
      {{.operation = "launch", .executable = "   "}, "executable is required"},
      {{.operation = "find", .value = std::string((1 << 20) + 1, 'v')}, "UI value exceeds the 1 MiB limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.operation);
    auto [result, err] = run(c.req);
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(result.operation, "");
  }
  for (const UIRequest& ok : {UIRequest{.operation = "find"}, UIRequest{.operation = "inspect", .max = 1000},
                              UIRequest{.operation = "set-value", .selector = {.process_id = 42}},
                              UIRequest{.operation = "assert-text", .selector = {.class_name = "Edit"}},
                              UIRequest{.operation = "launch", .executable = "notepad.exe"}}) {
    SCOPED_TRACE(ok.operation);
    auto [result, err] = run(ok);
    EXPECT_EQ(err, windows_only);
    EXPECT_EQ(result.operation, ok.operation);
    EXPECT_GE(result.duration_ms, 0);
    EXPECT_TRUE(result.elements.empty());
  }
  EXPECT_TRUE(UISelector{.contains = true}.empty());
  EXPECT_FALSE(UISelector{.automation_id = "x"}.empty());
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
  EXPECT_EQ(message([] { applyInput({.kind = "key", .keys = {"a"}}); }),
            "desktop input is currently supported only on Windows child machines");
  const std::string clip = "clipboard control is currently supported only on Windows child machines";
  EXPECT_EQ(message([] { readClipboard(); }), clip);
  EXPECT_EQ(message([] { writeClipboard("x"); }), clip);
  EXPECT_EQ(message([] { clearClipboard(); }), clip);
}

// "screen" is offered where a display is set and the capture program is
// there; nothing is captured to decide it.
TEST(DesktopTest, ScreenCapabilityFollowsCapture) {
  testing::TempDir dir;
  testing::ScopedEnv display("DISPLAY", ":77");
  std::string good = testing::writeScript(dir / "import", "eval last=\\${$#}; printf png > \"${last#png:}\"");
  screencap::setBackend(screencap::x11Backend(good));
  EXPECT_EQ(platformCapabilities(Context()), std::vector<std::string>{"screen"});
  screencap::setBackend(screencap::x11Backend(dir / "missing-import"));
  EXPECT_EQ(platformCapabilities(Context()), std::vector<std::string>{});
  screencap::setBackend(screencap::x11Backend(good));
  {
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(platformCapabilities(Context()), std::vector<std::string>{});
  }
  screencap::setBackend(nullptr);
}

}  // namespace
}  // namespace zorv::desktop
