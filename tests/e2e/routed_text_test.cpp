// relay-sim routes on the head it reads from the parser's events; it must
// read the same head as the general decoder, whatever the sender wrote.
#include <gtest/gtest.h>

#include "protocol/envelope.h"
#include "tools/relay-sim/routed_text.h"

namespace zorv::relaysim {
namespace {

std::string headOf(const protocol::Envelope& e) { return dumpJson(toJsonValue(protocol::envelopeHead(e))); }

TEST(RelaySimRoutedText, ReadsTheHeadTheDecoderReads) {
  const std::string fwd = R"("version":12,"type":"forward.data","fleet_id":"f","parent_id":"p","client_id":"c",)"
                          R"("session_id":"s","request_id":"req_1")";
  const std::vector<std::string> texts = {
      "{" + fwd + R"(,"payload":{"connection_id":"conn_1","data":"eA=="}})" + "\n",
      R"({"payload":{"connection_id":"conn_1","data":"eHl6"},)" + fwd + "}",
      "{" + fwd + R"(,"extra":{"a":[1,{"b":null}]},"more":[{"x":1}],"n":1.5})",
      "{" + fwd + R"(,"payload":null})",
      "{" + fwd + R"(,"payload":[1,2,{"data":"eA=="}]})",
      "{" + fwd + R"(,"payload":"text"})",
      "{" + fwd + "}",
      R"({"version":12,"type":"forward.opened","request_id":"caf\u00e9 \"q\"","payload":{"connection_id":"c"}})",
      R"({"version":11,"type":"cancel"})",
      R"({"version":18446744073709551615,"type":"cancel"})",
      // Irregular input is left to the decoder, which decides.
      R"({"version":12,"type":null,"client_id":"c"})",
      R"({"version":12,"type":"a","type":"b"})",
      R"({"version":"12","type":"cancel"})",
      R"({"version":12,"type":"cancel","session_id":7})",
      R"({"version":12,"type":"cancel","client_id":{"id":"c"}})",
      "{\"version\":12,\"type\":\"error\",\"payload\":{\"message\":\"a\xff\"}}",
      R"(null)",
      R"([])",
      R"({"version":12,"type":"cancel"} trailing)",
      R"({"version":12,"type":"cancel")",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::optional<protocol::Envelope> want;
    std::string want_error;
    try {
      want = protocol::decodeEnvelope(text);
    } catch (const std::exception& e) {
      want_error = e.what();
    }
    std::optional<RoutedText> got;
    std::string got_error;
    try {
      got = readRoutedText(text);
    } catch (const std::exception& e) {
      got_error = e.what();
    }
    ASSERT_EQ(got_error, want_error);
    if (!want) continue;
    EXPECT_EQ(headOf(got->envelope), headOf(*want));
    EXPECT_EQ(got->has_payload, want->payload.has_value());
    if (got->whole) {
      EXPECT_EQ(got->envelope.payload, want->payload);
    }
  }
}

TEST(RelaySimRoutedText, SummarisesForwardedBytesByTheirCount) {
  struct Case {
    std::string payload;
    std::optional<std::string> summary;  // none: the log decodes the text itself
  };
  const std::vector<Case> cases = {
      {R"({"connection_id":"conn_1","data":"eA=="})", R"({"connection_id":"conn_1","data_bytes":1})"},
      {R"({"data":"eHk=","connection_id":"conn_1"})", R"({"connection_id":"conn_1","data_bytes":2})"},
      {R"({"connection_id":"conn_1","data":""})", R"({"connection_id":"conn_1","data_bytes":0})"},
      {R"({"connection_id":"conn_1","data":"eHl6","n":null,"b":true,"f":-1})",
       R"({"connection_id":"conn_1","n":null,"b":true,"f":-1,"data_bytes":3})"},
      {R"({"connection_id":"conn_1"})", std::nullopt},
      {R"({"connection_id":"conn_1","data":5})", std::nullopt},
      {R"({"connection_id":"conn_1","data":"eA==","data":"eA=="})", std::nullopt},
      {R"({"connection_id":"a","connection_id":"b","data":"eA=="})", std::nullopt},
      {R"({"connection_id":{"id":"conn_1"},"data":"eA=="})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    RoutedText got = readRoutedText(R"({"version":12,"type":"forward.data","payload":)" + c.payload + "}");
    EXPECT_FALSE(got.whole);
    ASSERT_EQ(got.data_summary.has_value(), c.summary.has_value());
    if (c.summary) {
      EXPECT_EQ(dumpJson(*got.data_summary), *c.summary);
    }
  }
}

}  // namespace
}  // namespace zorv::relaysim
