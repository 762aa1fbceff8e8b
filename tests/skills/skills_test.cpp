#include "skills/skills.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/fs.h"

namespace zorv::skills {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(SkillBundleTest, HoldsExactlyTheThreeFilesSorted) {
  EXPECT_EQ(files(), (std::vector<std::string>{"SKILL.md", "agents/openai.yaml", "references/windows-control.md"}));
  for (const auto& f : files()) EXPECT_FALSE(readFile(f).empty()) << f;
}

TEST(SkillBundleTest, UnknownPathIsNotFound) {
  for (const char* path : {"", "skill.md", "agents", "../SKILL.md", "zorv-remote-development/SKILL.md"}) {
    try {
      readFile(path);
      ADD_FAILURE() << path << ": no error";
    } catch (...) {
      EXPECT_TRUE(isNotExist(std::current_exception())) << path;
    }
  }
}

TEST(SkillBundleTest, GuideStartsWithItsFrontMatter) {
  auto guide = lines(readFile("SKILL.md"));
  ASSERT_GE(guide.size(), 5u);
  EXPECT_EQ(guide[0], "---");
  EXPECT_EQ(guide[1], "name: zorv-remote-development");
  EXPECT_EQ(guide[2],
            "description: Operate Zorvkit (`zorv`) v12 for multi-parent machine-fleet development, Windows UI "
            "Automation, and public local-development tunnels. Use for machine discovery and selection, claims, "
            "source sync, remote commands and diagnostics, retained jobs, exact artifacts, private forwarding, desktop "
            "control, approved-domain public tunnels, and ZORV setup or failures.");
  EXPECT_EQ(guide[3], "---");
}

// Headings outside fenced code, in order.
std::vector<std::string> headings(const std::string& text) {
  std::vector<std::string> out;
  bool fenced = false;
  for (const auto& line : lines(text)) {
    if (line.rfind("```", 0) == 0) fenced = !fenced;
    if (!fenced && line.rfind("#", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(SkillBundleTest, GuidesFollowTheirOutline) {
  EXPECT_EQ(headings(readFile("SKILL.md")),
            (std::vector<std::string>{
                "# ZORV Remote Development",
                "## Always Discover Before Selecting",
                "## Claims",
                "## Repository Sync",
                "## Temporary Delivery and Private Dependencies",
                "## Commands and Diagnostics",
                "## Retained Jobs",
                "## Exact Artifact Reads",
                "## Windows Desktop Control",
                "## Public Local-Development Tunnels",
                "## Proactive ZORV Feedback",
                "## Machine Setup and Diagnosis",
                "### Interrupted command receipts (v0.14.5+ relay)",
                "### Legacy Windows upgrade and client interface (v0.14.6+)",
            }));
  EXPECT_EQ(headings(readFile("references/windows-control.md")),
            (std::vector<std::string>{
                "# Windows Fleet Control",
                "## Select and claim the client",
                "## Use bounded control sessions",
                "## Batch a known sequence",
                "## Observe before acting",
                "## Prefer semantic UI Automation",
                "## Fall back to raw input deliberately",
                "## Clipboard",
                "## Electron and inspectors",
                "## Common failures",
            }));
}

TEST(SkillBundleTest, AgentManifestIsExact) {
  EXPECT_EQ(readFile("agents/openai.yaml"),
            "interface:\n"
            "  display_name: \"ZORV Remote Development\"\n"
            "  short_description: \"Claim and automate remote development machines\"\n"
            "  default_prompt: \"Use $zorv-remote-development to discover the ZORV v12 fleet, claim the best client, "
            "sync source, run Windows-first validation, and release it safely.\"\n");
}

TEST(SkillBundleTest, StandaloneGuideJoinsGuideAndWindowsReference) {
  std::string guide = readFile("SKILL.md");
  std::string reference = readFile("references/windows-control.md");
  auto ended = [](std::string s) { return s.empty() || s.back() != '\n' ? s + "\n" : s; };
  std::string expected = ended(guide) + "\n---\n\n# Bundled reference: Windows control\n\n" + ended(reference);
  EXPECT_EQ(standalone(), expected);
  EXPECT_EQ(kStandaloneSeparator.size(), 44u);
  EXPECT_EQ(standalone().find("interface:\n"), std::string::npos) << "the agent manifest is not part of the guide";
}

}  // namespace
}  // namespace zorv::skills
