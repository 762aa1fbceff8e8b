#include "protocol/desktop.h"

#include <gtest/gtest.h>

#include "protocol/golden.h"

namespace zorv::protocol {
namespace {

using testing::decodeAs;
using testing::decodeError;
using testing::expectGolden;

const Time kStart = Time::fromUnix(1781000000);  // 2026-06-09T10:13:20Z

TEST(DesktopRecordsTest, ControlSessions) {
  expectGolden(ControlSessionStart{}, R"({"workspace":{"id":"","name":""},"capabilities":null,"ttl_ms":0})");
  expectGolden(ControlSessionStart{{}, std::vector<std::string>{"screen", "input"}, 300000},
               R"({"workspace":{"id":"","name":""},"capabilities":["screen","input"],"ttl_ms":300000})");
  expectGolden(ControlSessionRequest{{"r", "n", "", ""}, "ctrl_1"},
               R"({"workspace":{"id":"r","name":"n"},"session_id":"ctrl_1"})");

  ControlSessionRecord r;
  r.id = "ctrl_0123456789abcdef0123456789abcdef";
  r.capabilities = std::vector<std::string>{"screen"};
  r.started_at = kStart;
  r.expires_at = kStart + std::chrono::minutes(5);
  r.active = true;
  // Active: neither stop time nor reason.
  expectGolden(r, R"({"id":"ctrl_0123456789abcdef0123456789abcdef","workspace":{"id":"","name":""},)"
                  R"("capabilities":["screen"],"started_at":"2026-06-09T10:13:20Z","expires_at":"2026-06-09T10:18:20Z",)"
                  R"("active":true})");
  r.active = false;
  r.stopped_at = kStart + std::chrono::seconds(10);
  r.stop_reason = "stopped";
  expectGolden(r, R"({"id":"ctrl_0123456789abcdef0123456789abcdef","workspace":{"id":"","name":""},)"
                  R"("capabilities":["screen"],"started_at":"2026-06-09T10:13:20Z","expires_at":"2026-06-09T10:18:20Z",)"
                  R"("active":false,"stopped_at":"2026-06-09T10:13:30Z","stop_reason":"stopped"})");
  expectGolden(ControlSessionRecord{},
               R"({"id":"","workspace":{"id":"","name":""},"capabilities":null,"started_at":"0001-01-01T00:00:00Z",)"
               R"("expires_at":"0001-01-01T00:00:00Z","active":false})");
}

TEST(DesktopRecordsTest, Screens) {
  expectGolden(ScreenInfo{{}, "ctrl_1"}, R"({"workspace":{"id":"","name":""},"session_id":"ctrl_1"})");
  expectGolden(ScreenInfoResult{"ctrl_1", std::nullopt}, R"({"session_id":"ctrl_1","displays":null})");
  expectGolden(ScreenInfoResult{"ctrl_1", std::vector<Display>{{0, "default", {}, true}}},
               R"({"session_id":"ctrl_1","displays":[{"index":0,"name":"default",)"
               R"("bounds":{"x":0,"y":0,"width":0,"height":0},"primary":true}]})");
  expectGolden(ScreenCapture{{}, "ctrl_1", 0}, R"({"workspace":{"id":"","name":""},"session_id":"ctrl_1","display":0})");

  ScreenCaptureResult r;
  r.session_id = "ctrl_1";
  r.display = {0, "default", {0, 0, 2560, 1440}, true};
  r.artifact.id = "shot_1";
  r.artifact.name = "screen-0.png";
  r.artifact.size = 100;
  r.artifact.sha256 = "aa";
  r.artifact.created_at = kStart;
  r.artifact.expires_at = kStart + std::chrono::hours(1);
  expectGolden(r, R"({"session_id":"ctrl_1","display":{"index":0,"name":"default",)"
                  R"("bounds":{"x":0,"y":0,"width":2560,"height":1440},"primary":true},"artifact":{"id":"shot_1",)"
                  R"("name":"screen-0.png","size":100,"sha256":"aa","created_at":"2026-06-09T10:13:20Z",)"
                  R"("expires_at":"2026-06-09T11:13:20Z"}})");
}

TEST(DesktopRecordsTest, Input) {
  InputPerform click;
  click.session_id = "ctrl_1";
  click.kind = "click";
  click.button = "left";
  click.count = 2;
  // Without coordinates: no x, y or positioned.
  expectGolden(click, R"({"workspace":{"id":"","name":""},"session_id":"ctrl_1","kind":"click","button":"left",)"
                      R"("count":2})");
  InputPerform all{{}, "ctrl_1", "key", 10, -20, true, "x2", 1, 3, -4, "hi", {"ctrl", "c"}, 50};
  expectGolden(all, R"({"workspace":{"id":"","name":""},"session_id":"ctrl_1","kind":"key","x":10,"y":-20,)"
                    R"("positioned":true,"button":"x2","count":1,"delta_x":3,"delta_y":-4,"text":"hi",)"
                    R"("keys":["ctrl","c"],"interval_ms":50})");

  expectGolden(InputResult{"ctrl_1", "move", kStart, 0, 0, 0, 0},
               R"({"session_id":"ctrl_1","kind":"move","completed_at":"2026-06-09T10:13:20Z","cursor_x":0,)"
               R"("cursor_y":0})");
  expectGolden(InputResult{"ctrl_1", "type", kStart, 5, 6, 2, 1},
               R"({"session_id":"ctrl_1","kind":"type","completed_at":"2026-06-09T10:13:20Z","cursor_x":5,)"
               R"("cursor_y":6,"characters":2,"key_count":1})");
}

TEST(DesktopRecordsTest, Clipboard) {
  expectGolden(ClipboardRequest{{}, "ctrl_1", "read", ""},
               R"({"workspace":{"id":"","name":""},"session_id":"ctrl_1","operation":"read"})");
  expectGolden(ClipboardRequest{{}, "ctrl_1", "write", "héllo"},
               R"({"workspace":{"id":"","name":""},"session_id":"ctrl_1","operation":"write","text":"héllo"})");
  // Reading empty text: no "text", zero bytes.
  expectGolden(ClipboardResult{"ctrl_1", "read", "", 0}, R"({"session_id":"ctrl_1","operation":"read","bytes":0})");
  expectGolden(ClipboardResult{"ctrl_1", "read", "abc", 3},
               R"({"session_id":"ctrl_1","operation":"read","text":"abc","bytes":3})");
}

TEST(DesktopRecordsTest, UIAutomation) {
  UIRequest req;
  req.session_id = "ctrl_1";
  req.operation = "find";
  expectGolden(req, R"({"workspace":{"id":"","name":""},"session_id":"ctrl_1","operation":"find","selector":{}})");
  req.selector = {"OK", "btnOk", "Button", "Btn", 42, true};
  req.max = 5;
  req.top_level = true;
  req.value = "v";
  req.timeout_ms = 2000;
  req.executable = "notepad.exe";
  expectGolden(req, R"({"workspace":{"id":"","name":""},"session_id":"ctrl_1","operation":"find",)"
                    R"("selector":{"name":"OK","automation_id":"btnOk","control_type":"Button","class_name":"Btn",)"
                    R"("process_id":42,"contains":true},"max":5,"top_level":true,"value":"v","timeout_ms":2000,)"
                    R"("executable":"notepad.exe"})");

  EXPECT_TRUE(UISelector{}.empty());
  EXPECT_TRUE((UISelector{" ", "\t", "", "\n", 0, true}).empty());
  EXPECT_FALSE((UISelector{"", "", "", "", 7, false}).empty());
  EXPECT_FALSE((UISelector{"", "", "Button", "", 0, false}).empty());

  UIElement none;
  expectGolden(none, R"({"bounds":{"x":0,"y":0,"width":0,"height":0},"enabled":false,"offscreen":false})");
  UIElement blank;
  blank.value = "";
  expectGolden(blank, R"({"bounds":{"x":0,"y":0,"width":0,"height":0},"enabled":false,"offscreen":false,"value":""})");
  EXPECT_FALSE(decodeAs<UIElement>("x", R"({"value":null})").value);

  UIElement el{"42.1", "OK", "btnOk", "Button", "Btn", "Win32", 9, {1, 2, 3, 4}, true, false, {"Invoke"}, "x"};
  UIResult res{"ctrl_1", "find", {el}, 1, 30, 9, 12, 18};
  expectGolden(res, R"({"session_id":"ctrl_1","operation":"find","elements":[{"runtime_id":"42.1","name":"OK",)"
                    R"("automation_id":"btnOk","control_type":"Button","class_name":"Btn","framework_id":"Win32",)"
                    R"("process_id":9,"bounds":{"x":1,"y":2,"width":3,"height":4},"enabled":true,"offscreen":false,)"
                    R"("patterns":["Invoke"],"value":"x"}],"matched":1,"duration_ms":30,"process_id":9,)"
                    R"("helper_startup_ms":12,"search_ms":18})");
  UIResult empty;
  empty.session_id = "ctrl_1";
  empty.operation = "find";
  expectGolden(empty, R"({"session_id":"ctrl_1","operation":"find","matched":0,"duration_ms":0})");
}

TEST(DesktopRecordsTest, WrongTypes) {
  EXPECT_EQ(decodeError<UIRequest>("ui.request", R"({"selector":{"process_id":"9"}})"),
            "decode ui.request payload: UISelector.process_id: expected an integer, got string");
  EXPECT_EQ(decodeError<UIElement>("ui.result", R"({"value":5})"),
            "decode ui.result payload: UIElement.value: expected a string, got number");
  EXPECT_EQ(decodeError<InputPerform>("input.perform", R"({"keys":["a",true]})"),
            "decode input.perform payload: InputPerform.keys[1]: expected a string, got boolean");
  EXPECT_EQ(decodeError<ControlSessionRecord>("control.session.record", R"({"stopped_at":"2026-06-09"})"),
            "decode control.session.record payload: ControlSessionRecord.stopped_at: parsing time \"2026-06-09\": "
            "not an RFC 3339 time");
}

}  // namespace
}  // namespace zorv::protocol
