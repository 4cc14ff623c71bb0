/*
 * Tests the framing of relay messages: a four-byte big-endian length followed by a compact JSON
 * body. Most tests run WriteMsg and ReadMsg against a ScriptedStream, which supplies the input,
 * can limit how much one read returns, and shows what was written or left unread. The allocation
 * probe adds a check that an announced length alone does not cause a large buffer. The last test
 * sends an envelope and a raw body over a real connection, which works only if ReadMsg stops
 * exactly at the end of its frame.
 */
#include "relay/frame.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "allocation_probe.h"
#include "platform/net.h"
#include "relay/messages.h"
#include "scripted_stream.h"

namespace velto::relay {
namespace {

using base::ErrorKind;
using base::json::Value;
using namespace std::chrono_literals;

// Serves both as a chunk size that never splits a read and as an upper bound that any allocation
// meets.
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// An object whose compact encoding is exactly size bytes: {"k":"aaa..."}.
Value ObjectOfSize(std::size_t size) { return Value{{"k", std::string(size - 8, 'a')}}; }

TEST(WriteMsg, WritesTheLengthAndTheCompactBodyInOneWrite) {
  Value record = Value::object();  // field order
  record["sessionToken"] = "t";
  record["heartbeatIntervalS"] = 30;
  const struct {
    Value value;
    std::string body;
  } cases[] = {
      {record, R"({"sessionToken":"t","heartbeatIntervalS":30})"},
      {Value(std::map<std::string, Value>{{"type", "x"}, {"payload", {{"b", 1}, {"a", "<&>"}}}}),
       R"({"payload":{"b":1,"a":"\u003c\u0026\u003e"},"type":"x"})"},
      {ObjectOfSize(kMaxMessageSize), base::json::Encode(ObjectOfSize(kMaxMessageSize))},
  };
  for (const auto& c : cases) {
    ScriptedStream stream;
    ASSERT_TRUE(WriteMsg(stream, c.value));
    // One element in writes means that header and body went out together, in a single call.
    EXPECT_EQ(stream.writes, (std::vector<std::string>{Frame(c.body)}));
  }
  // The limit is 0x00100000, 1048576 bytes, with the highest byte first. The explicit length 4 is
  // needed because the literal begins with a NUL.
  EXPECT_EQ(Header(kMaxMessageSize), std::string("\x00\x10\x00\x00", 4));
}

TEST(WriteMsg, RefusesMoreThanOneMebibyteAndWritesNothing) {
  ScriptedStream stream;
  auto written = WriteMsg(stream, ObjectOfSize(kMaxMessageSize + 1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "message too large");
  // The size is checked before anything is sent; a header without its body would leave the reader
  // out of step.
  EXPECT_TRUE(stream.writes.empty());
}

TEST(WriteMsg, ReportsAFailedWrite) {
  ScriptedStream stream;
  stream.failing_write = 0;
  auto written = WriteMsg(stream, Value{{"a", 1}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "broken pipe");
}

TEST(ReadMsg, ReadsExactlyOneMebibyteAndRefusesOneByteMore) {
  const std::string body = base::json::Encode(ObjectOfSize(kMaxMessageSize));
  ScriptedStream largest(Frame(body));
  auto message = ReadMsg(largest);
  ASSERT_TRUE(message) << message.error().text();
  // Raw gives the value with its quotes, so the body loses only {"k": in front and } behind, 5 + 1
  // bytes.
  EXPECT_EQ(message->Raw("k")->size(), kMaxMessageSize - 6);

  // The input really holds the announced 1048577 bytes, so the refusal comes from the length and
  // not from a stream that ends early.
  ScriptedStream too_large(Header(kMaxMessageSize + 1) + body + "a");
  auto refused = ReadMsg(too_large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "message too large");
  EXPECT_EQ(too_large.unread().size(), kMaxMessageSize + 1);  // the body is not read
}

// Memory follows the bytes that arrive, whatever length the frame announces.
TEST(ReadMsg, MemoryGrowsWithTheBytesThatArrive) {
  const std::string whole = base::json::Encode(ObjectOfSize(kMaxMessageSize));
  // For the quarter, 262144 bytes arrive and the largest allocation may reach 524288 + 65536 =
  // 589824, which leaves room for a buffer that doubles but not for the announced 1048576. The
  // full body's lower bound shows that the probe does see the buffer.
  const struct {
    const char* name;
    std::string input;
    std::size_t least;  // the largest allocation made while reading is within [least, most]
    std::size_t most;
  } cases[] = {
      {"the whole announced body arrives", Frame(whole), kMaxMessageSize, kUnlimited},
      {"the length alone arrives", Header(kMaxMessageSize), 0, 64 << 10},
      {"a hundred bytes arrive", Header(kMaxMessageSize) + whole.substr(0, 100), 0, 64 << 10},
      {"a quarter arrives", Header(kMaxMessageSize) + whole.substr(0, kMaxMessageSize / 4),
       kMaxMessageSize / 4, kMaxMessageSize / 2 + (64 << 10)},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1000}, kUnlimited}) {
      SCOPED_TRACE(testing::Message() << c.name << ", reads of at most " << chunk << " bytes");
      ScriptedStream stream(c.input, chunk);
      // Reset only after the stream is built, since copying the input allocates too and would be
      // counted against ReadMsg.
      test_support::ResetLargestAllocation();
      (void)ReadMsg(stream);
      // Taken before the checks, so that nothing they allocate can enter the figure.
      const std::size_t largest = test_support::LargestAllocation();
      EXPECT_GE(largest, c.least);
      EXPECT_LE(largest, c.most);
    }
  }
}

TEST(ReadMsg, BadFramesFailWithTheStreamsOrTheDecodersError) {
  // A stream that closes at a boundary, before the header or before the body, gives "EOF"; one
  // that closes inside either gives "unexpected EOF".
  const struct {
    const char* name;
    std::string input;
    std::string error;
    ErrorKind kind;
    // What must remain after the failure. A body that does not parse is still consumed whole, so
    // "next" stays in place; a length over the limit stops right after the header.
    std::string unread;
  } cases[] = {
      {"closed before the first byte", "", "EOF", ErrorKind::EndOfStream, ""},
      {"one header byte", std::string(1, '\0'), "unexpected EOF", ErrorKind::UnexpectedEnd, ""},
      {"three header bytes", std::string(3, '\0'), "unexpected EOF", ErrorKind::UnexpectedEnd, ""},
      {"closed before the body", Header(2), "EOF", ErrorKind::EndOfStream, ""},
      {"body cut short", Header(5) + "{}", "unexpected EOF", ErrorKind::UnexpectedEnd, ""},
      {"empty body", Header(0) + "next", "unexpected end of JSON input", ErrorKind::Generic,
       "next"},
      {"not JSON", Frame("{nope}") + "next", base::json::Object::Parse("{nope}").error().text(),
       ErrorKind::Generic, "next"},
      {"not an object", Frame("[1]"), "json: cannot unmarshal array into an object",
       ErrorKind::Generic, ""},
      {"length over the limit", Header(0xFFFFFFFF) + "next", "message too large",
       ErrorKind::Generic, "next"},
  };
  for (const auto& c : cases) {
    // Reads of one byte split the header and the body, so ReadMsg has to collect both over several
    // reads; the outcome must not depend on that.
    for (std::size_t chunk : {std::size_t{1}, kUnlimited}) {
      SCOPED_TRACE(testing::Message() << c.name << ", reads of at most " << chunk << " bytes");
      ScriptedStream stream(c.input, chunk);
      auto message = ReadMsg(stream);
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error().text(), c.error);
      EXPECT_EQ(message.error().kind(), c.kind);
      EXPECT_EQ(stream.unread(), c.unread);
    }
  }
}

TEST(ReadMsg, LeavesTheBytesAfterTheMessageUnread) {
  for (std::size_t chunk : {std::size_t{1}, kUnlimited}) {
    ScriptedStream stream(
        Frame(R"({"type":"http_request","payload":{}})") + "raw body" + Frame("{}"), chunk);
    ASSERT_TRUE(ReadMsg(stream));
    // Reading ahead would swallow part of the raw body, which belongs to the caller once the
    // message has been returned.
    EXPECT_EQ(stream.unread(), "raw body" + Frame("{}"));
  }
}

// Over a real connection: the envelope of an HTTP request, then its raw body.
TEST(Frames, RequestBodyFollowsTheEnvelopeOnTheSameStream) {
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  // Large enough that the body is unlikely to arrive in one piece, so the reader has to gather it.
  const std::string body(300000, 'b');
  std::thread relay([&] {
    auto conn = platform::DialTcp("127.0.0.1:" + std::to_string((*listener)->port()), 2s);
    ASSERT_TRUE(conn) << conn.error().text();
    const Value payload(
        std::map<std::string, Value>{{"service", "ollama"}, {"bodyLength", body.size()}});
    ASSERT_TRUE(WriteEnvelope(**conn, "http_request", payload));
    ASSERT_TRUE((*conn)->Write(body));
    // Closing is what ends the body for ReadAll on the other side.
    ASSERT_TRUE((*conn)->Close());
  });
  auto agent = (*listener)->Accept();
  ASSERT_TRUE(agent) << agent.error().text();
  auto envelope = ReadMsg<Envelope>(**agent);
  // Reads on from where ReadMsg stopped until the stream ends; the limit of 1048576 lies well
  // above the 300000 bytes expected.
  auto rest = base::ReadAll(**agent, 1 << 20);
  // The thread uses locals of this test by reference, so it is joined before the assertions below
  // can return.
  relay.join();
  ASSERT_TRUE(envelope) << envelope.error().text();
  EXPECT_EQ(envelope->Type, "http_request");
  // Payload holds the JSON text itself, not a parsed value, and its keys are in the sorted order
  // of the std::map it was built from.
  EXPECT_EQ(envelope->Payload, R"({"bodyLength":300000,"service":"ollama"})");
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(*rest, body);
}

}  // namespace
}  // namespace velto::relay
