// The embedded guide teaches an agent exact command lines; a renamed command
// or flag must fail here rather than mislead the agent.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/control.h"
#include "cli/control_plan.h"
#include "cli/exec.h"
#include "cli/root.h"
#include "cli/session.h"
#include "cli/schema.h"
#include "skills/skills.h"

namespace zorv::cli {
namespace {

// The code in a Markdown text: inline code spans and the lines of fenced
// blocks, each with the line number it starts on.
std::vector<std::pair<int, std::string>> codeOf(const std::string& markdown) {
  std::vector<std::pair<int, std::string>> out;
  std::istringstream in(markdown);
  bool fenced = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      out.emplace_back(number, line);
      continue;
    }
    for (size_t open = line.find('`'); open != std::string::npos;) {
      size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      out.emplace_back(number, line.substr(open + 1, close - open - 1));
      open = line.find('`', close + 1);
    }
  }
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct Schema {
  std::map<std::string, std::set<std::string>> flags;  // by command path
  std::set<std::string> groups;                        // paths that only lead to commands
  std::set<std::string> all_flags;
  std::set<std::string> global_flags{"help", "json", "log-format", "log-level"};
};

Schema loadSchema() {
  auto root = newRootCommand();
  Schema s;
  for (const auto& c : describeCommands(*root, nullptr)) {
    auto& flags = s.flags[c.path];
    for (const auto& f : c.flags) {
      flags.insert(f.name);
      s.all_flags.insert(f.name);
    }
    auto w = words(c.path);
    std::string prefix = w[0];
    for (size_t i = 1; i + 1 < w.size(); ++i) s.groups.insert(prefix += " " + w[i]);
  }
  s.all_flags.insert(s.global_flags.begin(), s.global_flags.end());
  return s;
}

// Checks one `zorv ...` command line; returns the problems found.
std::vector<std::string> checkCommandLine(const Schema& s, const std::vector<std::string>& w) {
  std::vector<std::string> problems;
  size_t i = 1;
  // Global flags may come before the command path.
  while (i < w.size() && w[i].rfind("--", 0) == 0) {
    std::string name = w[i].substr(2, w[i].find('=') - 2);
    if (!s.global_flags.count(name)) problems.push_back("unknown global flag " + w[i]);
    i += (name == "log-level" || name == "log-format") && w[i].find('=') == std::string::npos ? 2 : 1;
  }
  std::string path = "zorv", matched;
  size_t after = i;  // the first word after the matched path
  for (size_t j = i; j < w.size() && w[j].rfind("-", 0) != 0; ++j) {
    path += " " + w[j];
    if (s.flags.count(path) || s.groups.count(path)) {
      matched = path;
      after = j + 1;
    }
  }
  if (matched.empty()) {
    if (i < w.size()) problems.push_back("unknown command in: " + path);
    return problems;
  }
  // A group takes no arguments: a word after it names a missing subcommand.
  if (!s.flags.count(matched) && after < w.size() && w[after].rfind("-", 0) != 0) {
    problems.push_back("unknown command in: " + matched + " " + w[after]);
  }
  const std::set<std::string>* own = s.flags.count(matched) ? &s.flags.at(matched) : nullptr;
  for (size_t j = i; j < w.size() && w[j] != "--"; ++j) {
    if (w[j].rfind("--", 0) != 0) continue;
    std::string name = w[j].substr(2, w[j].find('=') - 2);
    if (!s.global_flags.count(name) && !(own && own->count(name))) {
      problems.push_back("flag --" + name + " is not a flag of " + matched);
    }
  }
  return problems;
}

TEST(SkillGuideTest, EveryCommandAndFlagItShowsExistsInThisBuild) {
  Schema s = loadSchema();
  int command_lines = 0;
  std::set<std::string> commands_shown;
  for (const auto& [number, code] : codeOf(skills::standalone())) {
    auto w = words(code);
    for (size_t k = 0; k < w.size(); ++k) {
      if (w[k] == "zorv" && k + 1 < w.size()) {
        // One command line: up to a shell operator.
        std::vector<std::string> line{"zorv"};
        size_t j = k + 1;
        for (; j < w.size() && w[j] != "|" && w[j] != "&&" && w[j] != ";" && w[j] != "||"; ++j) line.push_back(w[j]);
        k = j;
        ++command_lines;
        for (const auto& p : checkCommandLine(s, line)) ADD_FAILURE() << "guide line " << number << ": " << p;
        for (size_t m = 1; m < line.size(); ++m) {
          if (line[m].rfind("-", 0) != 0 && line[m - 1] != "--log-level" && line[m - 1] != "--log-format") {
            commands_shown.insert(line[m]);
            break;
          }
        }
      } else if (w[k].rfind("--", 0) == 0 && w[k].size() > 2) {
        std::string name = w[k].substr(2, w[k].find('=') - 2);
        if (!s.all_flags.count(name)) ADD_FAILURE() << "guide line " << number << ": no command has --" << name;
      }
    }
  }
  // The guide shows the working loop; an empty or unparsed guide must not pass.
  EXPECT_GE(command_lines, 30);
  for (const char* c : {"discover", "session", "sync", "exec", "job", "operation", "skill", "schema"}) {
    EXPECT_TRUE(commands_shown.count(c)) << "the guide never shows zorv " << c;
  }
}

TEST(SkillGuideTest, CheckerCatchesRenamedCommandsAndFlags) {
  Schema s = loadSchema();
  struct Case {
    const char* line;
    size_t problems;
  } cases[] = {
      {"zorv exec box --shell powershell --stdin -- pwsh -File x.ps1 --force", 0},
      {"zorv --json discover", 0},
      {"zorv --log-level debug session claim box --wait 5m", 0},
      {"zorv repo include add app ../shared --as vendor/shared", 0},
      {"zorv job --help", 0},
      {"zorv exec box --shel powershell", 1},
      {"zorv session grab box", 1},
      {"zorv pul box /tmp/x", 1},
      {"zorv --jsn clients", 1},
      {"zorv sync box --wait 5m", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(checkCommandLine(s, words(c.line)).size(), c.problems) << c.line;
}

// The limits an agent runs into are stated with the values of this build.
TEST(SkillGuideTest, StatesTheTimeLimitsOfThisBuild) {
  auto secs = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  auto mins = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::minutes>(d).count(); };
  const std::string phrases[] = {
      fmt::format("The client must acknowledge within {} seconds; after that the whole call is bounded by the "
                  "timeout plus {} seconds.",
                  secs(kExecAcknowledgeBound), secs(kExecDeadlineSlack)),
      fmt::format("the client must acknowledge each control-session request within {} seconds.",
                  secs(kControlAckTimeout)),
      fmt::format("A command without `--session` gives its one operation {} seconds, in a temporary session of "
                  "about {} seconds that it stops afterwards within {} seconds.",
                  secs(kDesktopOperationBound), secs(kDesktopOperationBound + kTemporarySessionGrace),
                  secs(kTemporarySessionStopTimeout)),
      fmt::format("`zorv screen capture` take `--timeout` (default {}s, at most {}m)", secs(kDefaultScreenTimeout),
                  mins(kMaxScreenTimeout)),
      fmt::format("`zorv ui` takes `--timeout` (default {}s, at most {}m)", secs(kDefaultUITimeout),
                  mins(kMaxUITimeout)),
      fmt::format("gives the whole plan `--timeout` (default {}s), then waits up to {} seconds for the verified "
                  "release",
                  secs(kDefaultControlPlanTimeout), secs(kControlPlanCleanupTimeout)),
      fmt::format("waits up to {} seconds for verified cleanup.", secs(kSessionReleaseTimeout)),
  };
  const std::string guide = skills::standalone();
  for (const auto& phrase : phrases) EXPECT_NE(guide.find(phrase), std::string::npos) << phrase;
}

}  // namespace
}  // namespace zorv::cli
