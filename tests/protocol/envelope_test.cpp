#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include "protocol/inventory.h"
#include "core/text.h"
#include "protocol/golden.h"

namespace zorv::protocol {
namespace {

using testing::decodeAs;
using testing::decodeError;

struct Unencodable {};
void to_json(Json&, const Unencodable&) { throw zorv::Error("unsupported value"); }

TEST(EnvelopeTest, PlainEnvelopeCarriesOnlyVersionTypeAndPayload) {
  Envelope e = newEnvelope("cancel", "", Cancel{"req-1"});
  EXPECT_EQ(encodeEnvelope(e), R"({"version":12,"type":"cancel","payload":{"target_request_id":"req-1"}})");

  // No record at all is written as null, not left out.
  EXPECT_EQ(encodeEnvelope(newEnvelope("exec.result.ack", "r", nullptr)),
            R"({"version":12,"type":"exec.result.ack","request_id":"r","payload":null})");
}

TEST(EnvelopeTest, RoutedEnvelopeWritesIdentifiersInOrder) {
  Envelope e = newRoutedEnvelope("error", "req_1", "fleet_1", "parent_1", "client_1", "session_1", Error{"boom"});
  EXPECT_EQ(encodeEnvelope(e),
            R"({"version":12,"type":"error","fleet_id":"fleet_1","parent_id":"parent_1","client_id":"client_1",)"
            R"("session_id":"session_1","request_id":"req_1","payload":{"message":"boom"}})");
  // Empty routing identifiers stay off the wire.
  EXPECT_EQ(encodeEnvelope(newRoutedEnvelope("error", "r", "f", "", "c", "", Error{})),
            R"({"version":12,"type":"error","fleet_id":"f","client_id":"c","request_id":"r","payload":{"message":""}})");
}

TEST(EnvelopeTest, DashboardEventCarriesAWholeEnvelope) {
  Envelope inner = newRoutedEnvelope("exec.output", "req_1", "", "", "client_1", "", Cancel{"x"});
  Envelope event = newRoutedEnvelope("dashboard.event", "req_1", "f", "parent_1", "client_1", "session_1", inner);
  std::string text = encodeEnvelope(event);
  EXPECT_NE(text.find(R"("payload":{"version":12,"type":"exec.output","client_id":"client_1","request_id":"req_1",)"
                      R"("payload":{"target_request_id":"x"}}})"),
            std::string::npos)
      << text;
  Envelope back = decodePayload<Envelope>(decodeEnvelope(text));
  EXPECT_EQ(encodeEnvelope(back), encodeEnvelope(inner));
}

TEST(EnvelopeTest, UnencodablePayloadIsRefused) {
  try {
    newEnvelope("exec.start", "r", Unencodable{});
    FAIL();
  } catch (const zorv::Error& err) {
    EXPECT_STREQ(err.what(), "marshal exec.start payload: unsupported value");
    EXPECT_TRUE(err.cause());
  }
  EXPECT_THROW(newRoutedEnvelope("exec.start", "r", "f", "p", "c", "s", Unencodable{}), zorv::Error);
}

TEST(EnvelopeTest, DecodeEnvelopeAcceptsAnyOrderAndWhiteSpace) {
  Envelope e = decodeEnvelope(
      "{ \"payload\" : {\"message\":\"x\", \"extra\":[1]},\n \"type\":\"error\", \"version\":12, \"unknown\":true,"
      " \"client_id\":\"client_a\", \"request_id\":\"r1\" }");
  EXPECT_EQ(e.version, 12);
  EXPECT_EQ(e.type, "error");
  EXPECT_EQ(e.client_id, "client_a");
  EXPECT_EQ(e.request_id, "r1");
  EXPECT_EQ(decodePayload<Error>(e).message, "x");
  EXPECT_EQ(encodeEnvelope(e),
            R"({"version":12,"type":"error","client_id":"client_a","request_id":"r1",)"
            R"("payload":{"message":"x","extra":[1]}})");
}

TEST(EnvelopeTest, DecodeEnvelopeRejectsBadInputClearly) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"version":"12","type":"hello"})", "envelope.version: expected an integer, got string"},
      {R"({"version":12,"type":7})", "envelope.type: expected a string, got number"},
      {R"({"version":12.5})", "envelope.version: expected an integer, got 12.5"},
      {R"(["hello"])", "envelope: expected an object, got array"},
  };
  for (const auto& c : cases) {
    try {
      decodeEnvelope(c.text);
      ADD_FAILURE() << c.text;
    } catch (const zorv::Error& err) {
      EXPECT_EQ(err.what(), c.message);
    }
  }
  EXPECT_THROW(decodeEnvelope(R"({"version":12,)"), zorv::Error);
  EXPECT_THROW(decodeEnvelope(""), zorv::Error);
  // Invalid UTF-8 is replaced, not refused.
  Envelope e = decodeEnvelope("{\"version\":12,\"type\":\"error\",\"payload\":{\"message\":\"a\xff\"}}");
  EXPECT_EQ(decodePayload<Error>(e).message, "a\xEF\xBF\xBD");
}

TEST(DecodePayloadTest, RefusesOtherVersionsWithoutReadingThePayload) {
  Envelope e = decodeEnvelope(R"({"version":11,"type":"cancel","payload":{"target_request_id":"r"}})");
  try {
    decodePayload<Cancel>(e);
    FAIL();
  } catch (const zorv::Error& err) {
    EXPECT_STREQ(err.what(), "unsupported protocol version 11");
    EXPECT_TRUE(is<UnsupportedVersion>(err));
    EXPECT_EQ(as<UnsupportedVersion>(err)->version, 11);
  }
  e.version = 0;
  e.payload = Json("not even an object");
  EXPECT_THROW(decodePayload<Cancel>(e), UnsupportedVersion);
}

TEST(DecodePayloadTest, MissingNullAndPartialPayloads) {
  Envelope e = decodeEnvelope(R"({"version":12,"type":"cancel"})");
  try {
    decodePayload<Cancel>(e);
    FAIL();
  } catch (const zorv::Error& err) {
    EXPECT_STREQ(err.what(), "decode cancel payload: unexpected end of JSON input");
  }

  e = decodeEnvelope(R"({"version":12,"type":"cancel","payload":null})");
  EXPECT_EQ(decodePayload<Cancel>(e), Cancel{});

  auto ws = decodeAs<WorkspaceRef>("x", R"({"name":"app","future":{"a":1}})");
  EXPECT_EQ(ws, (WorkspaceRef{"", "app", "", ""}));
}

TEST(DecodePayloadTest, WrongTypesNameTheTypeAndMember) {
  EXPECT_EQ(decodeError<Cancel>("cancel", R"({"target_request_id":5})"),
            "decode cancel payload: Cancel.target_request_id: expected a string, got number");
  EXPECT_EQ(decodeError<Hello>("hello", R"({"jobs":[{"id":"j","workspace":{"id":[]}}]})"),
            "decode hello payload: WorkspaceRef.id: expected a string, got array");
  EXPECT_EQ(decodeError<Hello>("hello", R"("hello")"), "decode hello payload: Hello: expected an object, got string");
}

TEST(ErrorMessageOfTest, TheMessageOrNothingWhenThePayloadDoesNotDecode) {
  struct Case {
    const char* line;
    const char* want;
  };
  for (const Case& c : {Case{R"({"version":12,"type":"error","payload":{"message":"client is offline"}})", "client is offline"},
                        Case{R"({"version":12,"type":"error","payload":{"message":7}})", ""},
                        Case{R"({"version":12,"type":"error"})", ""},
                        Case{R"({"version":11,"type":"error","payload":{"message":"old"}})", ""}}) {
    EXPECT_EQ(errorMessageOf(decodeEnvelope(c.line)), c.want) << c.line;
  }
}

TEST(ComputerNameTest, TrimsAndToleratesFailure) {
  EXPECT_EQ(computerNameFrom("  build-box\n"), "build-box");
  EXPECT_EQ(computerNameFrom("\tmac mini \r\n"), "mac mini");
  EXPECT_EQ(computerNameFrom(nullptr), "");
  std::string name = computerName();
  EXPECT_EQ(name, std::string(trimSpace(name)));
}

}  // namespace
}  // namespace zorv::protocol
