// Our WebSocket client against gorilla/websocket (the Go peer's ws server, plain TCP).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/net.h"
#include "transport/peers/pattern.h"
#include "transport/peers/peer_process.h"
#include "transport/websocket.h"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs one peer process per test: SetUp starts it, and the fixture's end drops it together with
// peer_. Connect hands errors back to the test, while the other helpers record failures
// themselves. A test that expects a refusal therefore needs Connect, and one that expects success
// can use MustConnect.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = peers::PeerProcess::Transport({"ws"});
    ASSERT_TRUE(peer) << peer.error().text();
    peer_ = std::move(*peer);
  }

  // Goes through parse, TCP dial and upgrade in turn and returns the first error unchanged, so a
  // test can compare its text. The socket is moved into the handshake, and the stream that comes
  // back carries all later traffic. The path follows the peer's address directly and so has to
  // start with a slash.
  base::Result<std::unique_ptr<WebSocketStream>> Connect(const std::string& path) {
    auto url = ParseWebSocketUrl("ws://" + peer_->ready() + path);
    if (!url) return std::unexpected(url.error());
    auto tcp = platform::DialTcp(url->DialAddress(), 5s);
    if (!tcp) return std::unexpected(tcp.error());
    return WebSocketStream::Handshake(std::move(*tcp), *url, "velto/1");
  }

  // ASSERT macros need a void function, so a failure is recorded with EXPECT and a null pointer
  // goes back. The streamed error text is evaluated only when the check fails, so error() is not
  // called on a good result.
  std::unique_ptr<WebSocketStream> MustConnect(const std::string& path) {
    auto ws = Connect(path);
    EXPECT_TRUE(ws) << ws.error().text();
    return ws ? std::move(*ws) : nullptr;
  }

  // Collects exactly n bytes, over several reads if need be, so message boundaries do not show.
  // The string gets its full size first because ReadFull fills it in place.
  std::string Read(base::Stream& ws, std::size_t n) {
    std::string data(n, '\0');
    auto got = base::ReadFull(ws, data);
    EXPECT_TRUE(got) << got.error().text();
    return data;
  }

  // WaitEvent can return a longer line than the text asked for, so the equality check afterwards
  // demands the whole line. A failed ASSERT leaves only this helper; the test itself goes on.
  void ExpectEvent(const std::string& text) {
    auto event = peer_->WaitEvent(text);
    ASSERT_TRUE(event) << event.error().text();
    EXPECT_EQ(*event, text);
  }

  std::unique_ptr<peers::PeerProcess> peer_;
};

// The error field picks the branch: when it is empty the handshake must succeed and subprotocol is
// compared, otherwise subprotocol is ignored.
struct HandshakeCase {
  std::string path;
  std::string subprotocol;  // chosen by the server, when the handshake succeeds
  std::string error;        // otherwise a part of the error
  friend void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.path; }
};

class WebSocketHandshake : public WebSocketTest,
                           public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(WebSocketHandshake, AcceptsTheOfferedSubprotocolOrNoneAndNothingElse) {
  auto ws = Connect(GetParam().path);
  if (!GetParam().error.empty()) {
    ASSERT_FALSE(ws);
    EXPECT_THAT(ws.error().text(), HasSubstr(GetParam().error));
    return;
  }
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ((*ws)->subprotocol(), GetParam().subprotocol);
  // A short echo shows that the stream works after the upgrade, not just that the headers were
  // accepted.
  ASSERT_TRUE((*ws)->Write("hi"));
  EXPECT_EQ(Read(**ws, 2), "hi");
}

// Both "/no-subprotocol" and "/other-subprotocol" carry an empty subprotocol, but only the first
// has an empty error, so the first must connect and the second must fail. Errors are matched as
// substrings, which is why some entries give only part of the text.
INSTANTIATE_TEST_SUITE_P(
    Answers, WebSocketHandshake,
    ::testing::Values(
        HandshakeCase{"/echo", "velto/1", ""}, HandshakeCase{"/no-subprotocol", "", ""},
        HandshakeCase{"/other-subprotocol", "",
                      R"(the server chose subprotocol "other", we offered only "velto/1")"},
        HandshakeCase{"/status/403", "",
                      "the server answered 403 Forbidden instead of 101 Switching Protocols"},
        HandshakeCase{"/nowhere", "", "the server answered 404 Not Found"},
        HandshakeCase{"/bad-accept", "", "wrong Sec-WebSocket-Accept"},
        HandshakeCase{"/extension", "", "the server chose an extension, we offered none"}));

// Payload lengths at the edges of the 7-, 16- and 64-bit length forms.
TEST_F(WebSocketTest, EchoesMessagesOfEveryLengthForm) {
  auto ws = MustConnect("/echo");
  // 125 is the last length that fits the 7-bit form and 126 the first that needs 16 bits; 65535 is
  // the last for 16 bits and 65536 the first for 64.
  for (std::size_t n : {1u, 125u, 126u, 65535u, 65536u, 1u << 20}) {
    // The length doubles as the seed, so each round has its own bytes and leftovers from an
    // earlier round would not match.
    const std::string data = peers::PatternBytes(n, n);
    ASSERT_TRUE(ws->Write(data));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 1 MiB of binary data; only
    // the length is logged.
    EXPECT_TRUE(Read(*ws, n) == data) << n << " bytes";
  }
}

// The ping arrives between fragments, so it has to be answered without its payload getting into
// the data. The byte comparison covers the second point and the "pong mid" event the first. The
// seed in the query must equal the one given to PatternBytes.
TEST_F(WebSocketTest, FragmentedMessageWithAPingInsideReadsWhole) {
  constexpr std::size_t kBytes = 100000;
  auto ws = MustConnect(fmt::format("/fragments?n={}&seed=4", kBytes));
  EXPECT_TRUE(Read(*ws, kBytes) == peers::PatternBytes(4, kBytes));
  ExpectEvent("pong mid");
}

// A stream that held bytes back until the final frame would block in the first Read, before "go
// on" is ever written.
TEST_F(WebSocketTest, PartOfAMessageIsReadBeforeTheMessageEnds) {
  auto ws = MustConnect("/partial");
  EXPECT_EQ(Read(*ws, 10), "first-part");
  ASSERT_TRUE(ws->Write("go on"));
  EXPECT_EQ(Read(*ws, 11), "second-part");
}

// One message far larger than any buffer of ours, checked as it streams through.
TEST_F(WebSocketTest, HugeMessageStreamsThrough) {
  constexpr std::size_t kBytes = 64 << 20;
  auto ws = MustConnect(fmt::format("/big?n={}&seed=5", kBytes));
  peers::Sha256 hash;
  char buffer[16 * 1024];
  // A read may return less than asked, so the loop counts down by what arrived. The cap at left
  // keeps the last read from swallowing the "end" that is checked afterwards. 64 MiB through a 16
  // KiB buffer takes at least 4096 reads.
  for (std::size_t left = kBytes; left > 0;) {
    auto n = ws->Read(std::span<char>(buffer, std::min(left, sizeof buffer)));
    ASSERT_TRUE(n) << n.error().text();
    hash.Add(std::string_view(buffer, *n));
    left -= *n;
  }
  EXPECT_EQ(fmt::format("{} {}", kBytes, hash.HexDigest()), peers::PatternDigest(5, kBytes));
  EXPECT_EQ(Read(*ws, 3), "end");
}

struct ServerCloseCase {
  int code;
  std::string reason;
  std::string error;  // empty: a clean end of stream
  friend void PrintTo(const ServerCloseCase& c, std::ostream* os) { *os << "code " << c.code; }
};

class WebSocketServerClose : public WebSocketTest,
                             public ::testing::WithParamInterface<ServerCloseCase> {};

// The order matters: data sent before the close is still delivered, then the next read reports the
// close, the peer confirms the code in our reply, and writing is refused from then on.
TEST_P(WebSocketServerClose, IsAnsweredWithTheSameCode) {
  auto ws =
      MustConnect(fmt::format("/close?code={}&reason={}", GetParam().code, GetParam().reason));
  EXPECT_EQ(Read(*ws, 3), "bye");
  char c;
  auto end = ws->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(end);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(end.error().Is(base::ErrorKind::EndOfStream)) << end.error().text();
  } else {
    EXPECT_EQ(end.error().text(), GetParam().error);
  }
  ExpectEvent(fmt::format("close-reply {}", GetParam().code));
  EXPECT_FALSE(ws->Write("late"));
}

// Code 1000 becomes a plain end of stream. Any other code here becomes an error whose text has a
// name and a reason only where there are some: 1001 with "restart" shows both, 4000 without a
// reason ends after the number.
INSTANTIATE_TEST_SUITE_P(Codes, WebSocketServerClose,
                         ::testing::Values(ServerCloseCase{1000, "", ""},
                                           ServerCloseCase{
                                               1001, "restart",
                                               "websocket: close 1001 (going away): restart"},
                                           ServerCloseCase{4000, "", "websocket: close 4000"}));

// Close ends only our sending side: the "x" is read after it, and the end of stream comes from the
// server's own close. The peer must see code 1000, though the test passes no code.
TEST_F(WebSocketTest, OurCloseIsNormalClosureAndReadingGoesOnToTheServersClose) {
  auto ws = MustConnect("/client-close");
  ASSERT_TRUE(ws->Write("x"));
  ASSERT_TRUE(ws->Close());
  EXPECT_EQ(Read(*ws, 1), "x");
  char c;
  auto end = ws->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(base::ErrorKind::EndOfStream)) << end.error().text();
  ExpectEvent("client-close 1000");
}

struct BadFrameCase {
  std::string kind;
  std::string error;
  friend void PrintTo(const BadFrameCase& c, std::ostream* os) { *os << c.kind; }
};

class WebSocketBadFrame : public WebSocketTest,
                          public ::testing::WithParamInterface<BadFrameCase> {};

// The read must fail with the exact text and the Protocol kind, and the peer must also receive
// close code 1002, so dropping the connection without a word would not pass.
TEST_P(WebSocketBadFrame, FailsTheConnectionWithProtocolError) {
  auto ws = MustConnect("/bad-frame?kind=" + GetParam().kind);
  char c;
  auto read = ws->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "websocket: " + GetParam().error);
  EXPECT_TRUE(read.error().Is(base::ErrorKind::Protocol));
  ExpectEvent("client-close 1002");
}

// Each kind breaks one framing rule. The "long-control" error names two faults, as control frames
// may be neither split nor longer than 125 bytes.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WebSocketBadFrame,
    ::testing::Values(BadFrameCase{"masked", "the server masked a frame"},
                      BadFrameCase{"rsv", "reserved bits set, but no extension was negotiated"},
                      BadFrameCase{"continuation", "continuation frame outside a message"},
                      BadFrameCase{"long-control", "fragmented or oversized control frame"}));

struct UrlCase {
  std::string url;
  std::string dial;  // empty: the URL is refused
  std::string authority;
  std::string request_uri;
  friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }
};

// Only parsing is tested, so this suite does without WebSocketTest and starts no peer.
class WebSocketUrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(WebSocketUrlParse, SplitsWhatTheHandshakeNeeds) {
  auto url = ParseWebSocketUrl(GetParam().url);
  if (GetParam().dial.empty()) {
    EXPECT_FALSE(url);
    return;
  }
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(url->DialAddress(), GetParam().dial);
  EXPECT_EQ(url->authority, GetParam().authority);
  EXPECT_EQ(url->request_uri, GetParam().request_uri);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, WebSocketUrlParse,
    ::testing::Values(UrlCase{"wss://relay.example:7444/ws/agent", "relay.example:7444",
                              "relay.example:7444", "/ws/agent"},
                      UrlCase{"wss://relay.example", "relay.example:443", "relay.example", "/"},
                      UrlCase{"ws://10.0.0.1?x=1#frag", "10.0.0.1:80", "10.0.0.1", "/?x=1"},
                      UrlCase{"WSS://[::1]:7444/ws/ssh", "[::1]:7444", "[::1]:7444", "/ws/ssh"},
                      UrlCase{"wss://::1:7444/ws/agent", "[::1]:7444", "::1:7444", "/ws/agent"},
                      UrlCase{"https://relay.example/ws/agent", "", "", ""},
                      UrlCase{"wss://:7444/ws/agent", "", "", ""},
                      UrlCase{"wss://relay.example:99999/", "", "", ""},
                      UrlCase{"wss://user@relay.example/", "", "", ""}));

}  // namespace
}  // namespace velto::transport
