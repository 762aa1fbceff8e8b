#include "menubar/login_item.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.h"
#include "support/temp_env.h"

namespace zorv::menubar {
namespace {

using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;

TEST(MenubarLoginItem, EntryGoesUnderXdgConfigHomeOrHomeConfig) {
  TempDir dir;
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", dir / "xdg");
    ScopedEnv home("HOME", dir / "home");
    EXPECT_EQ(XdgAutostartLoginItem::entryPath(), dir / "xdg/autostart/com.vantrel.zorv.parent.desktop");
  }
  for (std::optional<std::string> unusable : {std::optional<std::string>(), std::optional<std::string>(""),
                                              std::optional<std::string>("relative/config")}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", unusable);
    ScopedEnv home("HOME", dir / "home");
    EXPECT_EQ(XdgAutostartLoginItem::entryPath(), dir / "home/.config/autostart/com.vantrel.zorv.parent.desktop");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_THROW(XdgAutostartLoginItem::entryPath(), Error);
}

TEST(MenubarLoginItem, EnableWritesAnEntryDisableRemovesIt) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "config");
  XdgAutostartLoginItem item("/opt/ZORV Parent/zorv-parent");
  EXPECT_FALSE(item.enabled());
  item.enable();
  EXPECT_TRUE(item.enabled());
  std::string path = XdgAutostartLoginItem::entryPath();
  EXPECT_EQ(readFile(path),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=ZORV Parent\n"
            "Exec=\"/opt/ZORV Parent/zorv-parent\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Writing again replaces the entry; no temporary file stays behind.
  item.enable();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "config/autostart"),
                          std::filesystem::directory_iterator()),
            1);
  item.disable();
  EXPECT_FALSE(item.enabled());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NO_THROW(item.disable()) << "no entry is no failure";
}

TEST(MenubarLoginItem, ExecQuotesReservedCharacters) {
  struct Case {
    const char* program;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/zorv-parent", R"(Exec="/usr/bin/zorv-parent")"},
      {"/opt/a\"b", R"(Exec="/opt/a\\"b")"},
      {"/opt/$HOME/`x`", R"(Exec="/opt/\\$HOME/\\`x\\`")"},
      {"/opt/a\\b", R"(Exec="/opt/a\\\\b")"},
      {"/opt/100%/app", R"(Exec="/opt/100%%/app")"},
  };
  for (const auto& c : cases) {
    std::string text = XdgAutostartLoginItem::entryText(c.program);
    EXPECT_NE(text.find(std::string(c.exec) + "\n"), std::string::npos) << c.program << "\n" << text;
  }
  EXPECT_THROW(XdgAutostartLoginItem::entryText("/opt/a\nb"), Error);
}

TEST(MenubarLoginItem, HiddenEntryCountsAsDisabled) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "config");
  std::filesystem::create_directories(dir / "config/autostart");
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const auto& c : cases) {
    FILE* f = std::fopen(XdgAutostartLoginItem::entryPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(c.text, f);
    std::fclose(f);
    EXPECT_EQ(XdgAutostartLoginItem("/x").enabled(), c.enabled) << c.text;
  }
}

TEST(MenubarLoginItem, UnwritableFolderFailsAndChangesNothing) {
  TempDir dir;
  // A file where the configuration folder should be: fails even for root.
  FILE* f = std::fopen((dir / "config").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "config");
  XdgAutostartLoginItem item("/x");
  EXPECT_THROW(item.enable(), Error);
  EXPECT_FALSE(item.enabled());
}

}  // namespace
}  // namespace zorv::menubar
