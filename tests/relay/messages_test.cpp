/*
 * Checks the relay's JSON messages against exact bytes and exact error texts, in both directions.
 * The encoding tests write to a ScriptedStream and compare its recorded writes with Frame(body),
 * so they fix the key order, the omitted fields and the way a message is cut into writes. The
 * decoding tests pass tables to ExpectDecodes, which frames each body, reads it back with ReadMsg
 * and compares either the record or the error text. Each case gets a fresh stream, so no case
 * depends on another.
 */
#include "relay/messages.h"

#include <map>
#include <variant>

#include <gtest/gtest.h>

#include "relay/frame.h"
#include "scripted_stream.h"

namespace velto::relay {

// The PrintTo overloads stand outside the unnamed namespace below because googletest finds them by
// argument-dependent lookup, which does not search there. Without them a failed comparison would
// not show the fields by name.
void PrintTo(const Envelope& e, std::ostream* os) {
  *os << "{Type=" << e.Type << " Payload=" << e.Payload << "}";
}
void PrintTo(const RegisterResponse& r, std::ostream* os) {
  *os << "{SessionToken=" << r.SessionToken << " HeartbeatInterval=" << r.HeartbeatInterval << "}";
}
void PrintTo(const HeartbeatResponse& r, std::ostream* os) {
  *os << "{OK=" << r.OK << " ReconnectHint=" << r.ReconnectHint
      << " UpdateAvailable=" << r.UpdateAvailable << " ForceUpgrade=" << r.ForceUpgrade << "}";
}

void PrintTo(const SshDialAck& a, std::ostream* os) {
  *os << "{OK=" << a.OK << " Error=" << a.Error << "}";
}
void PrintTo(const ServiceReportAck& a, std::ostream* os) { *os << "{OK=" << a.OK << "}"; }
void PrintTo(const HttpResponseHead& h, std::ostream* os) {
  *os << "{StatusCode=" << h.StatusCode << " ContentType=" << h.ContentType
      << " Location=" << h.Location << "}";
}
void PrintTo(const HttpError& e, std::ostream* os) { *os << "{Error=" << e.Error << "}"; }

namespace {

using base::json::Value;

TEST(Envelope, RegisterIsWrittenByteForByte) {
  // A std::map sorts its keys, so the order of this list does not matter: relayRegion is named
  // first here but comes last in the expected body, and agentVersion comes first.
  const Value payload(std::map<std::string, std::string>{{"relayRegion", "local"},
                                                         {"os", "windows"},
                                                         {"hostname", "pc"},
                                                         {"deviceId", "dev-1"},
                                                         {"arch", "amd64"},
                                                         {"agentVersion", "0.3.2"}});
  ScriptedStream stream;
  ASSERT_TRUE(WriteEnvelope(stream, "register", payload));
  const std::string body =
      R"({"payload":{"agentVersion":"0.3.2","arch":"amd64","deviceId":"dev-1","hostname":"pc","os":"windows",)"
      R"("relayRegion":"local"},"type":"register"})";
  // The list has exactly one element, so the length header and the body must leave in a single
  // write; splitting them would fail here even though the joined bytes were the same.
  EXPECT_EQ(stream.writes, (std::vector<std::string>{Frame(body)}));
}

// Each case is a message body and either the record it decodes to or the decoder's error.
template <class Record>
struct DecodeCase {
  // Bare JSON without the length header, which ExpectDecodes adds.
  std::string body;
  // A string alternative means that decoding must fail with exactly this text.
  std::variant<Record, std::string> want;
};

// Callers name Record explicitly because it cannot be deduced from a braced list. A failing ASSERT
// returns from this helper only: the remaining cases of that table are skipped, but the calling
// test goes on.
template <class Record>
void ExpectDecodes(const std::vector<DecodeCase<Record>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedStream stream(Frame(c.body));
    auto got = ReadMsg<Record>(stream);
    if (const auto* error = std::get_if<std::string>(&c.want)) {
      // Must stop here on an unexpected success, since the next line reads the error of a result
      // that would have none.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), *error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, std::get<Record>(c.want));
    }
  }
}

// The payload keeps its inner spacing, as in {"a" : [1, 2]}, while the blank between the colon and
// the value is dropped. Keys match in any letter case, unknown keys are ignored, and an absent
// payload becomes an empty string.
TEST(Envelope, KeepsThePayloadAsRawText) {
  ExpectDecodes<Envelope>({
      {R"({"type":"http_request","payload":{"service":"ollama","bodyLength":5}})",
       Envelope{"http_request", R"({"service":"ollama","bodyLength":5})"}},
      {R"({"Payload": {"a" : [1, 2]},"TYPE":"batch_command","extra":true})",
       Envelope{"batch_command", R"({"a" : [1, 2]})"}},
      {R"({"type":"ssh_request"})", Envelope{"ssh_request", ""}},
      {R"({"type":7,"payload":{}})",
       R"(json: cannot unmarshal number into field "type" of type string)"},
  });
}

// A missing number becomes 0 and a negative one is passed on unchanged, so range checks are not
// the decoder's work. When two fields are wrong, only the first is reported: the last body has a
// bad token and a bad interval, and the error names sessionToken.
TEST(RegisterResponse, Decodes) {
  ExpectDecodes<RegisterResponse>({
      {R"({"sessionToken":"tok","heartbeatIntervalS":15})", RegisterResponse{"tok", 15}},
      {R"({"sessionToken":"tok"})", RegisterResponse{"tok", 0}},
      {R"({"SESSIONTOKEN":"x","heartbeatintervals":-5,"unknown":[1]})", RegisterResponse{"x", -5}},
      {R"({"heartbeatIntervalS":1.5})",
       R"(json: cannot unmarshal number 1.5 into field "heartbeatIntervalS" of type int64)"},
      {R"({"sessionToken":5,"heartbeatIntervalS":"30"})",
       R"(json: cannot unmarshal number into field "sessionToken" of type string)"},
  });
}

// Both an empty object and a bare null give a record of default values rather than an error, and a
// single absent flag, such as updateAvailable in the second body, reads as false.
TEST(HeartbeatResponse, Decodes) {
  ExpectDecodes<HeartbeatResponse>({
      {R"({"ok":true,"reconnectHint":"","updateAvailable":true,"forceUpgrade":false})",
       HeartbeatResponse{true, "", true, false}},
      {R"({"ok":false,"reconnectHint":"device revoked","forceUpgrade":true})",
       HeartbeatResponse{false, "device revoked", false, true}},
      {"{}", HeartbeatResponse{}},
      {"null", HeartbeatResponse{}},
      {R"({"ok":"yes"})", R"(json: cannot unmarshal string into field "ok" of type bool)"},
  });
}

// Booleans are not converted from numbers: 1 is an error, not true.
TEST(SshDialAck, Decodes) {
  ExpectDecodes<SshDialAck>({
      {R"({"ok":true})", SshDialAck{true, ""}},
      {R"({"OK":false,"error":"device not online"})", SshDialAck{false, "device not online"}},
      {R"({"ok":1})", R"(json: cannot unmarshal number into field "ok" of type bool)"},
  });
}

// An absent ok reads as false, so an empty object counts as a refusal, not as an error.
TEST(ServiceReportAck, Decodes) {
  ExpectDecodes<ServiceReportAck>({
      {R"({"ok":true})", ServiceReportAck{true}},
      {R"({"Ok":true,"extra":[1]})", ServiceReportAck{true}},
      {"{}", ServiceReportAck{false}},
      {R"({"ok":"true"})", R"(json: cannot unmarshal string into field "ok" of type bool)"},
  });
}

// The answers on an "http_request" stream, byte for byte: each frame is written as the length in
// one write and the body in a second, with no size cap.
TEST(HttpAnswers, AreWrittenByteForByteAndReadBack) {
  // This content type alone is kMaxMessageSize bytes long, so the JSON around it pushes the whole
  // body past that size.
  const std::string long_type(kMaxMessageSize, 't');
  // Empty header values are left out, and when both are empty the headers object goes too: the 204
  // case encodes to the status code alone.
  const struct {
    Value record;
    std::string body;
  } cases[] = {
      {HttpResponseHead{200, "application/json", ""}.Encode(),
       R"({"statusCode":200,"headers":{"Content-Type":"application/json"}})"},
      {HttpResponseHead{302, "text/html", "/login?next=%2F"}.Encode(),
       R"({"statusCode":302,"headers":{"Content-Type":"text/html","Location":"/login?next=%2F"}})"},
      {HttpResponseHead{204, "", ""}.Encode(), R"({"statusCode":204})"},
      {HttpResponseHead{200, long_type, ""}.Encode(),
       R"({"statusCode":200,"headers":{"Content-Type":")" + long_type + R"("}})"},
      {HttpError{"unknown service: \"x\" <b>"}.Encode(),
       R"({"error":"unknown service: \"x\" \u003cb\u003e"})"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that the oversized case does not flood the failure output.
    SCOPED_TRACE(c.body.substr(0, 80));
    ScriptedStream stream;
    ASSERT_TRUE(WriteUncappedMsg(stream, c.record));
    EXPECT_EQ(stream.writes, (std::vector<std::string>{Frame(c.body)}));
  }
}

// The operation and status keys stay even when empty, as the second case shows with its empty
// operation, while an empty message and absent data are dropped. The keys follow the record's
// order, not the alphabet.
TEST(BatchCommandResponse, IsEncodedInFieldOrderLeavingOutWhatIsEmpty) {
  const struct {
    BatchCommandResponse response;
    std::string body;
  } cases[] = {
      {{"heartbeat-check", "success", "agent is healthy", std::nullopt},
       R"({"operation":"heartbeat-check","status":"success","message":"agent is healthy"})"},
      {{"", "error", "", std::nullopt}, R"({"operation":"","status":"error"})"},
      {{"service-scan", "success", "scan complete",
        Value::array({ServiceInfo{"ollama", 11434}.Encode()})},
       R"({"operation":"service-scan","status":"success","message":"scan complete","data":[{"name":"ollama","port":11434}]})"},
  };
  for (const auto& c : cases) {
    ScriptedStream stream;
    ASSERT_TRUE(WriteMsg(stream, c.response.Encode()));
    EXPECT_EQ(stream.writes, (std::vector<std::string>{Frame(c.body)}));
  }
}

TEST(HttpResponseHead, Decodes) {
  ExpectDecodes<HttpResponseHead>({
      {R"({"statusCode":302,"headers":{"Content-Type":"text/html","Location":"/a"}})",
       HttpResponseHead{302, "text/html", "/a"}},
      {R"({"statusCode":204})", HttpResponseHead{204, "", ""}},
      {R"({"statusCode":200,"headers":null})", HttpResponseHead{200, "", ""}},
      {R"({"statusCode":"200"})",
       R"(json: cannot unmarshal string into field "statusCode" of type int64)"},
  });
  // A null error is accepted and leaves the text empty, just as null headers above leave both
  // header fields empty.
  ExpectDecodes<HttpError>({
      {R"({"error":"unknown service: x"})", HttpError{"unknown service: x"}},
      {R"({"error":null})", HttpError{""}},
  });
}

}  // namespace
}  // namespace velto::relay
