#include "core/text.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/error.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\n\ttab\r", "\"line\\n\\ttab\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},  // zero-width space is not printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Text from peers on a terminal: no control sequence survives, layout does.
TEST(TextTest, EscapeForTerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\033]0;pwned\a\033[2J", "\\x1b]0;pwned\\a\\x1b[2J"},
      {"line\n\ttab\r", "line\n\ttab\\r"},
      {"C:\\dir \"q\"", "C:\\dir \"q\""},
      {"csi \xc2\x9b" "31m", "csi \\u009b31m"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"bad \xff byte", "bad \\xff byte"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForTerminal(c.in), c.want) << c.in;
}

TEST(TextTest, HasControlCharacters) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"plain-name_1.2.3", false}, {"caf\xc3\xa9 \xc2\xa0nbsp", false}, {"tab\there", true},
      {"esc\033[2J", true},       {"del\x7f", true},                     {"csi \xc2\x9b", true},
      {"cut \xc2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasControlCharacters(c.in), c.want) << escapeForTerminal(c.in);
}

TEST(TextTest, Excerpt) {
  EXPECT_EQ(excerpt("short"), "short");
  EXPECT_EQ(excerpt(std::string(kMaxExcerptBytes, 'x')), std::string(kMaxExcerptBytes, 'x'));
  std::string text = "HEAD" + std::string(1 << 20, 'm') + "TAIL";
  std::string cut = excerpt(text);
  EXPECT_LT(cut.size(), kMaxExcerptBytes + 64);
  EXPECT_EQ(cut.substr(0, 4), "HEAD");
  EXPECT_EQ(cut.substr(cut.size() - 4), "TAIL");
  EXPECT_NE(cut.find("(" + std::to_string(text.size() - kMaxExcerptBytes) + " bytes omitted)"), std::string::npos)
      << cut;
  // Cuts fall between characters, never inside one.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xe2\x82\xac";  // the euro sign, 3 bytes
  for (std::size_t max : {10, 11, 12, 13}) EXPECT_TRUE(isValidUtf8(excerpt(wide, max))) << max;
}

TEST(TextTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {0s, "0s"}, {1500ms, "1.5s"}, {90s, "1m30s"}, {30min, "30m0s"}, {1h, "1h0m0s"},
      {250ms, "250ms"}, {1500ns, "1.5\u00b5s"}, {100ns, "100ns"}, {-2s, "-2s"}, {26h + 3s, "26h0m3s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.text);
    EXPECT_EQ(parseDuration(c.text), c.d) << c.text;
  }
  EXPECT_EQ(parseDuration("1h30m"), 90min);
  EXPECT_EQ(parseDuration("1.5h"), 90min);
  EXPECT_EQ(parseDuration("300us"), 300us);
  for (const char* bad : {"", "s", "10", "1x", "--1s", "1.s2"}) {
    EXPECT_THROW(parseDuration(bad), Error) << bad;
  }
  // Refusals say how long they waited in whole units, never more than it was.
  const std::chrono::nanoseconds second = 1s;
  for (const auto& [d, text] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{
           {0s, "0ms"}, {second * 2 / 3, "666ms"}, {999999999ns, "999ms"}, {1s, "1s"}, {second * 10 / 3, "3s"},
           {second * 30 * 2 / 3, "20s"}, {5min, "300s"}}) {
    EXPECT_EQ(formatWholeDuration(d), text);
  }
}

TEST(TextTest, StatusAndLists) {
  EXPECT_EQ(statusText(404), "404 Not Found");
  EXPECT_EQ(statusText(409), "409 Conflict");
  EXPECT_EQ(statusText(299), "299 status code 299");
  EXPECT_EQ(formatIntList(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(formatIntList(std::vector<int>{}), "[]");
}

// A character outside ASCII is found at every offset of a run of ASCII,
// however the run is scanned.
TEST(TextTest, Utf8CheckSeesEveryCharacterInAsciiRuns) {
  const std::string run(24, 'a');
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string head = run.substr(0, at);
    EXPECT_TRUE(isValidUtf8(head)) << at;
    EXPECT_TRUE(isValidUtf8(head + "\xc3\xa9" + run)) << at;
    EXPECT_FALSE(isValidUtf8(head + "\xff" + run)) << at;
    EXPECT_FALSE(isValidUtf8(head + "\xc3")) << at;  // cut short at the end
    EXPECT_FALSE(isValidUtf8(head + "\xc3" + run)) << at;
  }
}

TEST(EncodingTest, HashesAndBase64) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
    EXPECT_EQ(base64urlDecode(base64urlEncode(s)), s);
  }
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64urlEncode(std::string("\xfb\xff", 2)), "-_8");
  for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm8*", "Zm8=Zm8="}) {
    EXPECT_THROW(base64Decode(bad), Error) << bad;
  }
  // The position of the first bad character, wherever it stands.
  for (const auto& [bad, at] : {std::pair<const char*, int>{"Zm9vYmFyZm8*", 11}, {"*m9vYmFy", 0}, {"Zm9v=mFy", 4},
                                {"Zm9vYmF\n", 7}}) {
    try {
      base64Decode(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "illegal base64 data at input byte " + std::to_string(at)) << bad;
    }
  }
  // Long text is checked a block at a time: any byte, anywhere in a block.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string clean = base64Encode(std::string(300, '\x5a'));
  for (int c = 0; c < 256; ++c) {
    const bool ok = alphabet.find(static_cast<char>(c)) != std::string::npos;
    for (std::size_t at : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{130}, clean.size() - 5}) {
      std::string text = clean;
      text[at] = static_cast<char>(c);
      SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at);
      if (ok) {
        EXPECT_EQ(base64Decode(text).size(), 300u);
        continue;
      }
      try {
        base64Decode(text);
        ADD_FAILURE();
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "illegal base64 data at input byte " + std::to_string(at));
      }
    }
  }
  EXPECT_EQ(hexDecode("00ff"), std::string("\x00\xff", 2));
  EXPECT_THROW(hexDecode("0g"), Error);
  EXPECT_EQ(randomBytes(32).size(), 32u);
  EXPECT_NE(randomBytes(16), randomBytes(16));
}

}  // namespace
}  // namespace zorv
