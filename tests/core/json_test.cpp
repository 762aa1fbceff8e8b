#include "core/json.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/log.h"

namespace zorv {
namespace {

struct Inner {
  std::string name;
};
void to_json(Json& j, const Inner& v) {
  j = Json::object();
  put(j, "name", v.name);
}
void from_json(const Json& j, Inner& v) { JsonReader(j, "Inner").get("name", v.name); }

struct Record {
  std::string id;
  int64_t count = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<std::vector<Inner>> items;
  Time at;
  std::optional<Time> done_at;
  Bytes data;
};
void to_json(Json& j, const Record& v) {
  j = Json::object();
  put(j, "id", v.id);
  putOmitempty(j, "count", v.count);
  putOmitempty(j, "flag", v.flag);
  putOmitempty(j, "tags", v.tags);
  put(j, "items", v.items);
  put(j, "at", v.at);
  putOmitempty(j, "done_at", v.done_at);
  putOmitempty(j, "data", v.data);
}
void from_json(const Json& j, Record& v) {
  JsonReader(j, "Record")
      .get("id", v.id)
      .get("count", v.count)
      .get("flag", v.flag)
      .get("tags", v.tags)
      .get("items", v.items)
      .get("at", v.at)
      .get("done_at", v.done_at)
      .get("data", v.data);
}

TEST(JsonTest, EncodesInDeclaredOrderWithOmissions) {
  Record r;
  r.id = "a<b>&c";
  EXPECT_EQ(dumpJson(toJsonValue(r)), R"({"id":"a<b>&c","items":null,"at":"0001-01-01T00:00:00Z"})");
  r.count = 3;
  r.flag = true;
  r.tags = {"x"};
  r.items = std::vector<Inner>{};
  r.at = Time::fromUnix(1700000000, 500000000);
  r.done_at = Time::fromUnix(1700000000);
  r.data.data = "hi";
  EXPECT_EQ(dumpJson(toJsonValue(r)),
            R"({"id":"a<b>&c","count":3,"flag":true,"tags":["x"],"items":[],"at":"2023-11-14T22:13:20.5Z",)"
            R"("done_at":"2023-11-14T22:13:20Z","data":"aGk="})");
}

TEST(JsonTest, DecodesRoundTripAndIgnoresUnknown) {
  auto r = decodeJson<Record>(
      R"({"zzz":1,"id":"x","count":2,"items":[{"name":"n","extra":true}],"at":"2023-11-14T23:13:20.25+01:00",)"
      R"("done_at":null,"data":"aGk="})",
      "record");
  EXPECT_EQ(r.id, "x");
  EXPECT_EQ(r.count, 2);
  ASSERT_TRUE(r.items);
  EXPECT_EQ((*r.items)[0].name, "n");
  EXPECT_EQ(r.at, Time::fromUnix(1700000000, 250000000));
  EXPECT_FALSE(r.done_at);
  EXPECT_EQ(r.data.data, "hi");
}

TEST(JsonTest, BadInputGivesClearErrors) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"count":"2"})", "Record.count: expected an integer, got string"},
      {R"({"count":1.5})", "Record.count: expected an integer, got 1.5"},
      {R"({"items":[{"name":3}]})", "Inner.name: expected a string, got number"},
      {R"({"at":"yesterday"})", "Record.at: parsing time \"yesterday\": not an RFC 3339 time"},
      {R"({"data":"!!"})", "Record.data: illegal base64 data at input byte 0"},
      {R"([1])", "Record: expected an object, got array"},
  };
  for (const auto& c : cases) {
    try {
      decodeJson<Record>(c.text, "record");
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(parseJson("{\"id\":"), Error);
  EXPECT_THROW(parseJson("{} x"), Error);
  EXPECT_EQ(parseFirstJson("{\"a\":1} trailing")["a"], 1);
}

TEST(JsonTest, InvalidUtf8IsReplaced) {
  auto j = parseJson("{\"id\":\"a\xff" "b\"}");
  EXPECT_EQ(j["id"], "a\xEF\xBF\xBD" "b");
  Json k;
  k["s"] = std::string("x\xfe");
  EXPECT_EQ(dumpJson(k), "{\"s\":\"x\xEF\xBF\xBD\"}");
}

// Writes down every event of a parse, values included.
class Events : public nlohmann::json_sax<Json> {
 public:
  std::vector<std::string> seen;

  bool null() override { return note("null"); }
  bool boolean(bool v) override { return note(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return note("int " + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return note("uint " + std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return note("float " + s); }
  bool string(string_t& v) override { return note("string " + v); }
  bool binary(binary_t&) override { return note("binary"); }
  bool start_object(std::size_t) override { return note("{"); }
  bool key(string_t& k) override { return note("key " + k); }
  bool end_object() override { return note("}"); }
  bool start_array(std::size_t) override { return note("["); }
  bool end_array() override { return note("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return note("error");
  }

 private:
  bool note(std::string e) {
    seen.push_back(std::move(e));
    return true;
  }
};

// Long plain strings skip the lexer; the parse must still be the library's:
// the same events, the same tree, the same errors, whatever surrounds them.
TEST(JsonTest, LongStringsParseAsTheLibraryParsesThem) {
  const std::string b64(48000, 'Q');
  const std::string q = "\"" + b64 + "\"";
  const std::string odd = "\"" + b64.substr(0, 300) + "\\\"" + b64.substr(0, 300) + "\"";  // an escaped quote inside
  const std::vector<std::string> texts = {
      R"({"version":12,"type":"forward.data","payload":{"connection_id":"c","data":)" + q + "}}",
      "[" + q + "," + q + ",1,\"x\"," + q + "]",
      "{" + q + ":" + q + "}",                       // a long key stays a key
      "{" + q + " \t\n:1," + q + ":2}",             // repeated long keys, space before the colon
      "{\"a\":" + odd + ",\"b\":" + q + "}",
      "[\"\\\\\"," + q + "]",                      // an escaped backslash just before
      "[\"" + b64 + "\u00e9\"," + q + "]",
      "[\"caf\xc3\xa9 " + b64 + "\"]",               // not ASCII: lexed as usual
      "  " + q + "  ",
      q,
      // Failures, wherever they stand.
      "[" + q + ":1]",
      "[" + q + "," + q,
      "[" + q + "] x",
      "[\"" + b64,
      "[\"" + b64 + "\x01" + b64 + "\"]",
      "[\"" + b64 + "\\q\"]",
      "[tru" + q + "]",
      "[1" + q + "]",
      "{\"a\" " + q + "}",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size() > 120 ? text.substr(0, 60) + "..." + text.substr(text.size() - 60) : text);
    Events want, got;
    const bool want_ok = Json::sax_parse(text.begin(), text.end(), &want);
    ASSERT_EQ(saxParse(text, got), want_ok);
    if (want_ok) {
      EXPECT_EQ(got.seen, want.seen);
    } else {
      EXPECT_EQ(got.seen.back(), "error");
    }

    std::string want_error, got_error;
    Json want_json, got_json;
    try {
      want_json = Json::parse(text);
    } catch (const std::exception& e) {
      // The library's message, cut to an excerpt: it quotes the token it read.
      want_error = "invalid JSON: " + excerpt(e.what());
    }
    try {
      got_json = parseJson(text);
    } catch (const std::exception& e) {
      got_error = e.what();
    }
    EXPECT_EQ(got_error, want_error);
    EXPECT_EQ(got_json, want_json);
  }
}

// appendJson takes a short cut for strings that need no escaping; whatever
// the value, the text must be the serializer's.
TEST(JsonTest, AppendGivesTheSerializersText) {
  std::string base64(48000, 'A');
  for (std::size_t i = 0; i < base64.size(); ++i) base64[i] = "ABCxyz019+/="[i % 12];
  const std::vector<Json> cases = {
      Json::object(),
      Json{{"connection_id", "conn_1"}, {"data", base64}},
      Json{{"quote\"key", "a\"b"}, {"back\\slash", "c\\d"}, {"ctl", std::string("a\x01\n\t\x1f\x7f b")}},
      Json{{"utf8", "caf\xc3\xa9 \xe2\x82\xac"}, {"bad", std::string("ab\xff\xfe")}, {"</script>&", "<>&/"}},
      Json{{"nested", {{"n", 1}, {"f", 2.5}, {"neg", -3}, {"b", true}, {"z", nullptr}, {"s", base64}}},
           {"arr", Json::array({1, "two", Json::object(), Json::array()})}},
      Json("plain"),
      Json(std::string("\x00")),
      Json(42),
      Json::array({base64}),
  };
  for (const Json& j : cases) {
    std::string out = "prefix:";
    appendJson(out, j);
    EXPECT_EQ(out, "prefix:" + dumpJson(j)) << dumpJson(j).substr(0, 200);
  }
  // Long strings are checked a block at a time: any byte, anywhere in a block.
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{150}, std::size_t{199}}) {
      std::string s = base64.substr(0, 200);
      s[at] = static_cast<char>(c);
      const Json j = {{"data", s}};
      std::string out;
      appendJson(out, j);
      EXPECT_EQ(out, dumpJson(j)) << "byte " << c << " at " << at;
    }
  }
}

// Writes j through the text writer, as a record's own encoder would.
void writeValue(JsonTextWriter& w, const Json& j) {
  if (j.is_object()) {
    w.beginObject();
    for (const auto& [k, v] : j.items()) {
      w.key(k);
      writeValue(w, v);
    }
    w.endObject();
  } else if (j.is_array()) {
    w.beginArray();
    for (const auto& v : j) writeValue(w, v);
    w.endArray();
  } else if (j.is_string()) {
    w.string(j.get_ref<const std::string&>());
  } else if (j.is_boolean()) {
    w.boolean(j.get<bool>());
  } else if (j.is_number_unsigned()) {
    w.unsignedInteger(j.get<std::uint64_t>());
  } else if (j.is_number_integer()) {
    w.integer(j.get<std::int64_t>());
  } else {
    w.null();
  }
}

// The writer's text is the library's, byte for byte, compact and indented,
// whatever the strings hold.
TEST(JsonTest, TextWriterWritesWhatTheLibraryDumps) {
  const Json cases[] = {
      Json::object(),
      Json::array(),
      Json(nullptr),
      Json("plain"),
      Json(std::string("quote \" back \\ slash")),
      Json(std::string("controls \n\t\x01\x1f del \x7f")),
      Json(std::string("utf-8 \u00e9\u4e2d, invalid \xff\xfe \xc3(")),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      parseJson(R"({"a":[],"b":{},"c":[1,{"d":[true,false,null]},[[]]],"e":{"f":{"g":"h"}},"i":-0})"),
      parseJson(R"([{"path":"x","size":3},{"path":"y","stat":{"inode":18446744073709551615}}])"),
  };
  for (const auto& j : cases) {
    SCOPED_TRACE(dumpJson(j));
    std::string compact, indented;
    JsonTextWriter c(compact, false), i(indented, true);
    writeValue(c, j);
    writeValue(i, j);
    EXPECT_EQ(compact, dumpJson(j));
    EXPECT_EQ(indented, dumpJsonIndented(j));
  }
}

TEST(JsonTest, TimesRoundTrip) {
  EXPECT_EQ(Time().rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::parseRfc3339("0001-01-01T00:00:00Z").isZero());
  EXPECT_EQ(Time::parseRfc3339("2026-12-14T08:11:55.123456789Z").rfc3339(), "2026-12-14T08:11:55.123456789Z");
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-12-14 08:11:55Z", "2026-12-14T08:11:55", "2026-02-30T00:00:00Z"}) {
    EXPECT_THROW(Time::parseRfc3339(bad), Error) << bad;
  }
}

TEST(JsonTest, TimesKeepTheOffsetTheyWereWrittenWith) {
  struct Case {
    const char* text;
    const char* written;
    const char* utc;
  } cases[] = {
      {"2026-03-04T01:30:00.75+02:00", "2026-03-04T01:30:00.75+02:00", "2026-03-03T23:30:00.75Z"},
      {"2026-03-03T18:00:00-05:30", "2026-03-03T18:00:00-05:30", "2026-03-03T23:30:00Z"},
      {"2026-03-03T23:30:00+00:00", "2026-03-03T23:30:00Z", "2026-03-03T23:30:00Z"},
      {"2026-03-03t23:30:00z", "2026-03-03T23:30:00Z", "2026-03-03T23:30:00Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::parseRfc3339(c.text);
    EXPECT_EQ(t.rfc3339(), c.written) << c.text;
    EXPECT_EQ(toJsonValue(t), c.written) << c.text;
    EXPECT_EQ(t.utc().rfc3339(), c.utc) << c.text;
    EXPECT_EQ(t, Time::parseRfc3339(c.utc)) << c.text;  // the same instant
  }
  Time east = Time::parseRfc3339("2026-03-04T01:30:00+02:00");
  EXPECT_EQ((east + std::chrono::minutes(45)).rfc3339(), "2026-03-04T02:15:00+02:00");
  EXPECT_LT(Time::parseRfc3339("2026-03-04T01:30:00+02:00"), Time::parseRfc3339("2026-03-04T00:00:00Z"));
}

TEST(LogTest, TextAndJsonLines) {
  std::ostringstream out;
  Logger text(out, LogLevel::kInfo, LogFormat::kText);
  text.debug("hidden");
  text.info("fleet parent daemon started", {{"parent_id", "p 1"}, {"retry_in", std::chrono::seconds(2)}, {"n", 3}});
  std::string line = out.str();
  EXPECT_NE(line.find(" level=INFO msg=\"fleet parent daemon started\" parent_id=\"p 1\" retry_in=2s n=3\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.rfind("time=", 0), 0u);

  std::ostringstream jout;
  Logger json(jout, LogLevel::kDebug, LogFormat::kJson);
  json.with({{"role", "client"}}).debug("x", {{"error", std::make_exception_ptr(Error("boom"))}});
  auto j = parseJson(jout.str());
  EXPECT_EQ(j["level"], "DEBUG");
  EXPECT_EQ(j["msg"], "x");
  EXPECT_EQ(j["role"], "client");
  EXPECT_EQ(j["error"], "boom");

  EXPECT_EQ(parseLogLevel("INFO"), LogLevel::kInfo);
  EXPECT_EQ(parseLogFormat("Json"), LogFormat::kJson);
  try {
    parseLogLevel("VERBOSE");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid log level \"VERBOSE\"");
  }
  EXPECT_THROW(parseLogFormat("yaml"), Error);
}

}  // namespace
}  // namespace zorv
