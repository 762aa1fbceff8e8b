// Control plans: what the decoder accepts and refuses before anything is
// sent, and the capabilities a plan's session asks for.
#include "cli/control_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io.h"

namespace zorv::cli {
namespace {

std::string steps(int n, const std::string& step = R"({"capture":{"output":"shot.png"}})") {
  std::string out = R"({"steps":[)";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + step;
  return out + "]}";
}

// A valid plan of exactly `size` bytes: white space inside the object.
std::string paddedPlan(std::size_t size) {
  const std::string head = "{";
  const std::string tail = R"("steps":[{"capture":{"output":"a"}}]})";
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST(ControlPlanTest, DecodingTable) {
  const std::string between = "plan must contain between 1 and 100 steps";
  const std::string one_kind = "each step must specify exactly one of ui, input, or capture";
  const std::string after_launch = "use_last_process requires a UI step after launch";
  const std::string launch = R"({"ui":{"operation":"launch","executable":"notepad.exe"}})";
  struct Case {
    std::string name;
    std::string plan;
    std::string error;  // empty: accepted; a trailing "*" matches a prefix
    std::vector<std::string> capabilities = {};
  };
  const std::vector<Case> cases = {
      {"one step", steps(1), "", {"screen"}},
      {"100 steps", steps(100), "", {"screen"}},
      {"101 steps", steps(101), between},
      {"no steps", steps(0), between},
      {"empty object", "{}", between},
      {"null steps", R"({"steps":null})", between},
      {"null plan", "null", between},
      {"trailing white space", steps(1) + " \n\t\r\n", "", {"screen"}},
      {"two objects", steps(1) + steps(1), "plan must contain exactly one JSON object"},
      {"two objects on lines", steps(1) + "\n" + steps(1) + "\n", "plan must contain exactly one JSON object"},
      {"trailing text", steps(1) + " x", "plan must contain exactly one JSON object"},
      {"not JSON", "steps:", "invalid JSON: *"},
      {"empty input", "", "invalid JSON: *"},
      {"wrong type", R"({"steps":{}})", "controlPlan.steps: expected an array*"},
      {"unknown top-level key", R"({"steps":[],"step":[]})", R"(unknown field "step")"},
      {"unknown step key", steps(1, R"({"capture":{"output":"a"},"wait_ms":5})"), R"(unknown field "wait_ms")"},
      {"unknown ui key", steps(1, R"({"ui":{"operation":"find","selecter":{}}})"), R"(unknown field "selecter")"},
      {"unknown selector key", steps(1, R"({"ui":{"operation":"find","selector":{"title":"OK"}}})"),
       R"(unknown field "title")"},
      {"unknown ui workspace key", steps(1, R"({"ui":{"operation":"find","workspace":{"path":"/"}}})"),
       R"(unknown field "path")"},
      {"unknown input key", steps(1, R"({"input":{"kind":"click","buttons":"left"}})"), R"(unknown field "buttons")"},
      {"unknown input workspace key", steps(1, R"({"input":{"kind":"click","workspace":{"root":"x"}}})"),
       R"(unknown field "root")"},
      {"unknown capture key", steps(1, R"({"capture":{"output":"a","format":"png"}})"), R"(unknown field "format")"},
      {"every defined key",
       steps(
           1,
           R"({"ui":{"workspace":{"id":"","name":"","slug":"","parent_id":""},"session_id":"x","operation":"find","selector":{"name":"OK","automation_id":"a","control_type":"Button","class_name":"C","process_id":1,"contains":true},"max":5,"top_level":true,"value":"v","timeout_ms":100,"executable":"e"},"use_last_process":false})"),
       "",
       {"ui"}},
      {"ui and input", steps(1, R"({"ui":{"operation":"find"},"input":{"kind":"click"}})"), one_kind},
      {"no kind", steps(1, "{}"), one_kind},
      {"null step", steps(1, "null"), one_kind},
      {"null kinds count as absent", steps(1, R"({"ui":null,"input":null,"capture":{"output":"a"}})"), "", {"screen"}},
      {"input and capture without output", steps(1, R"({"input":{"kind":"click"},"capture":{}})"),
       "capture output path is required"},
      {"capture without output", steps(1, R"({"capture":{"display":1}})"), "capture output path is required"},
      {"use_last_process on input",
       R"({"steps":[)" + launch + R"(,{"input":{"kind":"click"},"use_last_process":true}]})", after_launch},
      {"use_last_process on the launch itself", steps(1, R"({"ui":{"operation":"launch"},"use_last_process":true})"),
       after_launch},
      {"use_last_process before the launch",
       R"({"steps":[{"ui":{"operation":"find"},"use_last_process":true},)" + launch + "]}", after_launch},
      {"use_last_process after a launch",
       R"({"steps":[)" + launch +
           R"(,{"ui":{"operation":"invoke","selector":{"name":"OK"}},"use_last_process":true}]})",
       "",
       {"ui"}},
      {"launch, type and capture",
       R"({"steps":[)" + launch + R"(,{"ui":{"operation":"type","value":"hi"}},{"capture":{"output":"a"}}]})",
       "",
       {"ui", "input", "screen"}},
      {"capabilities in first-need order",
       R"({"steps":[{"capture":{"output":"a"}},{"input":{"kind":"key"}},{"ui":{"operation":"find"}},{"capture":{"output":"b"}}]})",
       "",
       {"screen", "input", "ui"}},
      {"plan of exactly the limit", paddedPlan(kMaxControlPlanBytes), "", {"screen"}},
      {"plan one byte over the limit", paddedPlan(kMaxControlPlanBytes + 1), "invalid JSON: *"},
      {"white space past the limit is not read", paddedPlan(kMaxControlPlanBytes - 1) + "  x", "", {"screen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader in(c.plan);
    try {
      ControlPlan plan = decodeControlPlan(in);
      EXPECT_EQ(c.error, "") << "accepted";
      EXPECT_EQ(plan.capabilities, c.capabilities);
    } catch (const Error& e) {
      std::string got = e.what();
      if (c.error.ends_with("*")) {
        EXPECT_EQ(got.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << got;
      } else {
        EXPECT_EQ(got, c.error);
      }
    }
  }
}

// A plan of megabytes that fails quotes a bounded excerpt of itself.
TEST(ControlPlanTest, ErrorsQuoteABoundedExcerpt) {
  const std::string big(5 * 1024 * 1024, 'a');
  const std::string three(3 * 1024 * 1024, 'k');
  struct Case {
    std::string name;
    std::string plan;
    std::string prefix;
  } cases[] = {
      {"cut at the size limit", steps(1, R"({"ui":{"operation":"find","value":")" + big + R"("}})"),
       "invalid JSON: [json.exception.parse_error"},
      {"control character in a long string",
       steps(1, R"({"ui":{"operation":"find","value":")" + three + "\x01" + R"("}})"),
       "invalid JSON: [json.exception.parse_error"},
      {"long unknown key", steps(1, R"({"capture":{"output":"a"},")" + three + R"(":1})"), "unknown field \"kkk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader in(c.plan);
    try {
      decodeControlPlan(in);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      std::string got = e.what();
      EXPECT_LT(got.size(), 1024u);
      EXPECT_EQ(got.substr(0, c.prefix.size()), c.prefix) << got.substr(0, 300);
      EXPECT_NE(got.find("bytes omitted"), std::string::npos) << got.substr(0, 300);
    }
  }
}

TEST(ControlPlanTest, StepsKeepWhatThePlanSaid) {
  StringReader in(
      R"({"steps":[{"ui":{"operation":"find","selector":{"name":"OK","process_id":7}}},)"
      R"({"input":{"kind":"type","text":"a<b","interval_ms":5}},{"capture":{"display":2,"output":"dir/"}}]})");
  ControlPlan plan = decodeControlPlan(in);
  ASSERT_EQ(plan.steps.size(), 3u);
  // No defaults are added: a UI request without max or timeout sends none.
  EXPECT_EQ(
      dumpJson(toJsonValue(*plan.steps[0].ui)),
      R"({"workspace":{"id":"","name":""},"session_id":"","operation":"find","selector":{"name":"OK","process_id":7}})");
  EXPECT_EQ(dumpJson(toJsonValue(*plan.steps[1].input)),
            R"({"workspace":{"id":"","name":""},"session_id":"","kind":"type","text":"a<b","interval_ms":5})");
  EXPECT_EQ(plan.steps[2].capture->display, 2);
  EXPECT_EQ(plan.steps[2].capture->output, "dir/");
}

}  // namespace
}  // namespace zorv::cli
