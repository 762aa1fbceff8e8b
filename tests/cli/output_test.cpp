#include "cli/output.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace zorv::cli {
namespace {

TEST(OutputTest, WriteJSONValueIsCompactAndUnescaped) {
  std::ostringstream out;
  Json obj = Json::object();
  obj["b"] = "<a> & \"q\"";
  obj["a"] = Json::array({1, 2});
  writeJSONValue(out, obj);
  writeJSONValue(out, std::map<std::string, int>{{"z", 1}, {"a", 2}});
  EXPECT_EQ(out.str(), "{\"b\":\"<a> & \\\"q\\\"\",\"a\":[1,2]}\n{\"a\":2,\"z\":1}\n");

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_THROW(writeJSONValue(broken, Json(1)), Error);
}

TEST(OutputTest, TableLayout) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"columns sized to the widest cell plus two",
       "NAME\tSTATUS\tID\nbox-1\tonline\tclient_1\nb\toffline-long\tc\n",
       "NAME   STATUS        ID\nbox-1  online        client_1\nb      offline-long  c\n"},
      {"a line without the column ends the block", "a\tb\nx\nccc\td\n", "a  b\nx\nccc  d\n"},
      {"terminated empty last cell is padded", "a\tb\naaaa\t\n", "a     b\naaaa  \n"},
      {"widths count characters, not bytes", "\xc3\xa9\tx\nab\ty\n", "\xc3\xa9   x\nab  y\n"},
      {"empty cells", "\tx\nlong\ty\n", "      x\nlong  y\n"},
      {"unterminated last line", "a\tb\ncc\td", "a   b\ncc  d"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    TableWriter t(out);
    t.write(c.in);
    t.flush();
    EXPECT_EQ(out.str(), c.want) << c.name;
  }

  std::ostringstream out;
  TableWriter t(out);
  t.row({"ID", "NAME"}).row({"client_123", "box"});
  t.flush();
  EXPECT_EQ(out.str(), "ID          NAME\nclient_123  box\n");
}

TEST(OutputTest, LoggerChecksLevelThenFormat) {
  std::ostringstream sink;
  struct Case {
    std::string level, format, error;
  } cases[] = {
      {"INFO", "Json", ""},
      {"debug", "TEXT", ""},
      {"VERBOSE", "text", "invalid log level \"VERBOSE\""},
      {"info", "xml", "invalid log format \"xml\""},
      {"loud", "xml", "invalid log level \"loud\""},
  };
  for (const auto& c : cases) {
    GlobalOptions g{c.level, c.format, false};
    if (c.error.empty()) {
      EXPECT_NO_THROW(newLogger(sink, g)) << c.level;
    } else {
      try {
        newLogger(sink, g);
        ADD_FAILURE() << "no error for " << c.level << "/" << c.format;
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }

  std::ostringstream out;
  Logger log = newLogger(out, GlobalOptions{"warn", "json", false});
  log.info("hidden");
  log.warn("shown", {{"client_id", "client_1"}});
  EXPECT_EQ(out.str().find("hidden"), std::string::npos);
  EXPECT_NE(out.str().find("\"msg\":\"shown\""), std::string::npos) << out.str();
}

}  // namespace
}  // namespace zorv::cli
