// Our yamux session against a hand-driven peer that writes and reads raw frames, and against
// itself in both roles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/net.h"
#include "transport/peers/pattern.h"
#include "transport/peers/stream_commands.h"
#include "transport/yamux.h"
#include "transport/yamux_fixture.h"
#include "transport/yamux_frame.h"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using yamux::Header;
using yamux::Type;

using testing::kOpenLimit;
using testing::QuietConfig;

// Our client session and the raw TCP connection at the other end.
struct RawPeer {
  std::unique_ptr<YamuxSession> session;
  std::unique_ptr<platform::TcpStream> raw;

  static RawPeer Connect(const YamuxConfig& config = QuietConfig()) {
    RawPeer p;
    auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(listener);
    auto ours = platform::DialTcp(fmt::format("127.0.0.1:{}", (*listener)->port()), 5s);
    EXPECT_TRUE(ours);
    auto theirs = (*listener)->Accept();
    EXPECT_TRUE(theirs);
    auto session = YamuxSession::Start(std::move(*ours), YamuxRole::Client, config);
    EXPECT_TRUE(session) << session.error().text();
    p.session = std::move(*session);
    p.raw = std::move(*theirs);
    return p;
  }

  void Send(Header h, std::string_view payload = {}) {
    if (h.type == Type::Data) h.length = static_cast<std::uint32_t>(payload.size());
    const auto raw_header = yamux::Encode(h);
    std::string frame(raw_header.data(), raw_header.size());
    frame += payload;
    auto sent = raw->Write(frame);
    EXPECT_TRUE(sent) << sent.error().text();
  }

  // The next frame from our session; its payload goes to payload when given.
  Header Next(std::string* payload = nullptr) {
    yamux::RawHeader bytes{};
    auto got = base::ReadFull(*raw, bytes);
    EXPECT_TRUE(got) << got.error().text();
    const Header h = yamux::Decode(bytes);
    if (h.type == Type::Data) {
      std::string body(h.length, '\0');
      EXPECT_TRUE(base::ReadFull(*raw, body));
      if (payload != nullptr) *payload = std::move(body);
    }
    return h;
  }

  // Skips frames until one of type arrives.
  Header NextOf(Type type) {
    while (true) {
      const Header h = Next();
      if (h.type == type) return h;
    }
  }
};

Header Frame(Type type, std::uint16_t flags, std::uint32_t id, std::uint32_t length = 0) {
  return Header{.type = type, .flags = flags, .stream_id = id, .length = length};
}

TEST(YamuxRaw, PingIsAnsweredWithItsOpaqueValue) {
  auto p = RawPeer::Connect();
  p.Send(Frame(Type::Ping, yamux::kSyn, 0, 77));
  const Header answer = p.Next();
  EXPECT_EQ(answer.type, Type::Ping);
  EXPECT_EQ(answer.flags, yamux::kAck);
  EXPECT_EQ(answer.length, 77u);
}

struct Violation {
  std::string name;
  std::function<void(RawPeer&)> send;
  std::string error;
  friend void PrintTo(const Violation& v, std::ostream* os) { *os << v.name; }
};

class YamuxViolation : public ::testing::TestWithParam<Violation> {};

// The session ends, says why, and tells the peer with a GoAway carrying the protocol-error code.
TEST_P(YamuxViolation, EndsTheSessionWithGoAway) {
  auto p = RawPeer::Connect();
  GetParam().send(p);
  p.session->Done().Wait();
  EXPECT_THAT(p.session->Error().text(), HasSubstr(GetParam().error));
  const Header goaway = p.NextOf(Type::GoAway);
  EXPECT_EQ(goaway.length, static_cast<std::uint32_t>(yamux::GoAwayCode::ProtocolError));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, YamuxViolation,
    ::testing::Values(
        Violation{"BadVersion", [](RawPeer& p) { p.Send(Header{.version = 1, .type = Type::Ping}); },
                  "invalid protocol version 1"},
        Violation{"BadType", [](RawPeer& p) { p.Send(Header{.type = static_cast<Type>(7)}); }, "invalid message type 7"},
        Violation{"StreamOpenedTwice",
                  [](RawPeer& p) {
                    p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 2));
                    p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 2));
                  },
                  "stream 2 opened twice"},
        Violation{"SecondFin",
                  [](RawPeer& p) {
                    p.Send(Frame(Type::WindowUpdate, yamux::kSyn | yamux::kFin, 2));
                    p.Send(Frame(Type::WindowUpdate, yamux::kFin, 2));
                  },
                  "second FIN on stream 2"},
        Violation{"BeyondTheWindow",
                  [](RawPeer& p) {
                    p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 2));
                    p.Send(Frame(Type::Data, 0, 2), std::string(yamux::kInitialWindow + 1, 'x'));
                  },
                  "stream 2 sent 262145 bytes into a receive window of 262144"}),
    [](const auto& info) { return info.param.name; });

struct GoAwayCase {
  std::uint32_t code;
  std::string error;
  friend void PrintTo(const GoAwayCase& c, std::ostream* os) { *os << "code " << c.code; }
};

class YamuxPeerGoAway : public ::testing::TestWithParam<GoAwayCase> {};

TEST_P(YamuxPeerGoAway, ErrorCodesEndTheSession) {
  auto p = RawPeer::Connect();
  p.Send(Frame(Type::GoAway, 0, 0, GetParam().code));
  p.session->Done().Wait();
  EXPECT_EQ(p.session->Error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Codes, YamuxPeerGoAway,
                         ::testing::Values(GoAwayCase{1, "the peer reported a yamux protocol error"},
                                           GoAwayCase{2, "the peer reported an internal yamux error"},
                                           GoAwayCase{9, "unexpected go away code 9 received"}));

TEST(YamuxRaw, StreamsBeyondTheBacklogAreReset) {
  YamuxConfig config = QuietConfig();
  config.accept_backlog = 2;
  auto p = RawPeer::Connect(config);
  for (std::uint32_t id : {2u, 4u, 6u}) p.Send(Frame(Type::WindowUpdate, yamux::kSyn, id));
  const Header reset = p.Next();
  EXPECT_EQ(reset.flags, yamux::kRst);
  EXPECT_EQ(reset.stream_id, 6u);
  std::vector<std::unique_ptr<base::Stream>> accepted;
  for (std::uint32_t id : {2u, 4u}) {
    auto stream = p.session->AcceptStream();
    ASSERT_TRUE(stream);
    accepted.push_back(std::move(*stream));
    const Header ack = p.Next();
    EXPECT_EQ(ack.flags, yamux::kAck);
    EXPECT_EQ(ack.stream_id, id);
  }
}

TEST(YamuxRaw, StreamWhosePeerNeverFinishesIsResetAfterTheLinger) {
  YamuxConfig config = QuietConfig();
  config.stream_close_timeout = 100ms;
  auto p = RawPeer::Connect(config);
  auto stream = p.session->OpenStream(kOpenLimit);
  ASSERT_TRUE(stream);
  EXPECT_EQ(p.Next().flags, yamux::kSyn);
  p.Send(Frame(Type::WindowUpdate, yamux::kAck, 1));
  ASSERT_TRUE((*stream)->Close());
  EXPECT_EQ(p.Next().flags, yamux::kFin);
  const Header reset = p.Next();
  EXPECT_EQ(reset.flags, yamux::kRst);
  EXPECT_EQ(reset.stream_id, 1u);
  char c;
  auto read = (*stream)->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().text(), HasSubstr("did not end its side within 100ms"));
}

TEST(YamuxRaw, StalledWriteEndsTheSession) {
  YamuxConfig config = QuietConfig();
  config.write_timeout = 200ms;
  auto p = RawPeer::Connect(config);
  auto stream = p.session->OpenStream(kOpenLimit);
  ASSERT_TRUE(stream);
  p.Next();
  p.Send(Frame(Type::WindowUpdate, yamux::kAck, 1, 1u << 30));  // room for far more than the socket holds
  const std::string chunk(1 << 20, 'x');
  base::Status written;
  while ((written = (*stream)->Write(chunk))) {
  }
  p.session->Done().Wait();
  EXPECT_EQ(p.session->Error().text(), "connection write timeout");
  EXPECT_THAT(written.error().text(), HasSubstr("connection write timeout"));
}

TEST(YamuxRaw, UnansweredKeepAliveEndsTheSession) {
  YamuxConfig config;
  config.keep_alive_interval = 30ms;
  config.write_timeout = 100ms;
  auto p = RawPeer::Connect(config);
  const Header ping = p.Next();
  EXPECT_EQ(ping.type, Type::Ping);
  EXPECT_EQ(ping.flags, yamux::kSyn);
  p.session->Done().Wait();
  EXPECT_EQ(p.session->Error().text(), "keepalive timeout");
}

TEST(YamuxRaw, PayloadForAnUnknownStreamIsSkipped) {
  auto p = RawPeer::Connect();
  p.Send(Frame(Type::Data, 0, 99), std::string(1000, 'x'));
  p.Send(Frame(Type::Ping, yamux::kSyn, 0, 5));
  EXPECT_EQ(p.Next().length, 5u);
  EXPECT_FALSE(p.session->Done().Fired());
}

TEST(YamuxRaw, DataThatCarriesFinIsReadBeforeTheEnd) {
  auto p = RawPeer::Connect();
  p.Send(Frame(Type::Data, yamux::kSyn | yamux::kFin, 2), "hello");
  auto stream = p.session->AcceptStream();
  ASSERT_TRUE(stream);
  auto all = base::ReadAll(**stream, 100);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, "hello");
}

// The peer gets window back only as our reader takes data out, half a window at a time.
TEST(YamuxRaw, ReceiveWindowReopensAsWeRead) {
  auto p = RawPeer::Connect();
  p.Send(Frame(Type::Data, yamux::kSyn, 2), std::string(yamux::kInitialWindow, 'x'));
  auto stream = p.session->AcceptStream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(p.Next().flags, yamux::kAck);
  p.Send(Frame(Type::Ping, yamux::kSyn, 0, 1));
  EXPECT_EQ(p.Next().type, Type::Ping);  // nothing else was sent while nobody read

  std::string half(yamux::kInitialWindow / 2, '\0');
  ASSERT_TRUE(base::ReadFull(**stream, half));
  const Header update = p.Next();
  EXPECT_EQ(update.type, Type::WindowUpdate);
  EXPECT_EQ(update.stream_id, 2u);
  EXPECT_EQ(update.length, yamux::kInitialWindow / 2);
}

// A stream we closed and let go of still lets its peer finish: what arrives is credited back.
TEST(YamuxRaw, ReleasedClosedStreamKeepsCreditingThePeer) {
  auto p = RawPeer::Connect();
  auto stream = p.session->OpenStream(kOpenLimit);
  ASSERT_TRUE(stream);
  p.Next();
  p.Send(Frame(Type::WindowUpdate, yamux::kAck, 1));
  ASSERT_TRUE((*stream)->Close());
  EXPECT_EQ(p.Next().flags, yamux::kFin);
  stream->reset();
  p.Send(Frame(Type::Data, 0, 1), std::string(200 * 1024, 'x'));
  const Header update = p.Next();
  EXPECT_EQ(update.type, Type::WindowUpdate);
  EXPECT_EQ(update.length, 200u * 1024);
}

TEST(YamuxRaw, DroppingAStreamStillOpenResetsIt) {
  auto p = RawPeer::Connect();
  auto stream = p.session->OpenStream(kOpenLimit);
  ASSERT_TRUE(stream);
  p.Next();
  stream->reset();
  const Header reset = p.Next();
  EXPECT_EQ(reset.flags, yamux::kRst);
  EXPECT_EQ(reset.stream_id, 1u);
}

// Both ends ours, client and server role.
struct Pair {
  std::unique_ptr<YamuxSession> client;
  std::unique_ptr<YamuxSession> server;

  static Pair Connect(const YamuxConfig& config = QuietConfig()) {
    auto p = RawPeer::Connect(config);
    auto server = YamuxSession::Start(std::move(p.raw), YamuxRole::Server, config);
    EXPECT_TRUE(server);
    return Pair{std::move(p.session), std::move(*server)};
  }
};

// A request whose end is marked by the client's FIN, answered after it: the client must go on
// reading after closing its side.
TEST(YamuxPair, AnswerAfterHalfCloseArrives) {
  auto pair = Pair::Connect();
  std::thread server([&] {
    auto stream = pair.server->AcceptStream();
    ASSERT_TRUE(stream);
    auto request = base::ReadAll(**stream, 1 << 20);
    ASSERT_TRUE(request);
    ASSERT_TRUE((*stream)->Write("got " + std::to_string(request->size())));
    ASSERT_TRUE((*stream)->Close());
  });
  auto stream = pair.client->OpenStream(kOpenLimit);
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->Write(std::string(300000, 'r')));
  ASSERT_TRUE((*stream)->Close());
  auto answer = base::ReadAll(**stream, 100);
  server.join();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "got 300000");
}

TEST(YamuxPair, PeerAbortWakesABlockedWriter) {
  auto pair = Pair::Connect();
  auto stream = pair.client->OpenStream(kOpenLimit);
  ASSERT_TRUE(stream);
  auto accepted = pair.server->AcceptStream();
  ASSERT_TRUE(accepted);
  std::thread writer([&] {
    auto written = (*stream)->Write(std::string(4 << 20, 'w'));  // far beyond the window
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "stream reset by peer");
  });
  char c;
  ASSERT_TRUE((*accepted)->Read(std::span<char>(&c, 1)));  // the writer is under way
  (*accepted)->Abort();
  writer.join();
}

TEST(YamuxPair, OpenWaitsWhileThePeerHasNotAcknowledged) {
  YamuxConfig config = QuietConfig();
  config.accept_backlog = 1;
  auto pair = Pair::Connect(config);
  auto first = pair.client->OpenStream(kOpenLimit);
  ASSERT_TRUE(first);
  auto second = pair.client->OpenStream(50ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(base::ErrorKind::Timeout));
  std::thread opener([&] { EXPECT_TRUE(pair.client->OpenStream(kOpenLimit)); });
  ASSERT_TRUE(pair.server->AcceptStream());  // its acknowledgement makes room
  opener.join();
}

TEST(YamuxPair, CloseFailsEveryWaiterAndFiresDoneOnce) {
  YamuxConfig config = QuietConfig();
  config.accept_backlog = 1;
  auto pair = Pair::Connect(config);
  auto stream = pair.client->OpenStream(kOpenLimit);
  ASSERT_TRUE(stream);
  std::thread acceptor([&] { EXPECT_FALSE(pair.client->AcceptStream()); });
  std::thread opener([&] { EXPECT_FALSE(pair.client->OpenStream(kOpenLimit)); });
  std::thread reader([&] {
    char c;
    EXPECT_FALSE((*stream)->Read(std::span<char>(&c, 1)));
  });
  std::this_thread::sleep_for(20ms);  // let them block (the test holds without it)
  pair.client->Close();
  EXPECT_TRUE(pair.client->Done().Fired());
  acceptor.join();
  opener.join();
  reader.join();
  pair.server->Done().Wait();
  EXPECT_EQ(pair.server->Error().text(), "connection closed by the peer");
  pair.client->Close();
  auto written = (*stream)->Write("x");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(base::ErrorKind::Closed));
}

TEST(YamuxPair, ManyStreamsBothWaysAreExact) {
  auto pair = Pair::Connect();
  constexpr int kStreams = 32;
  constexpr std::size_t kBytes = 1 << 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&] {
      auto accepted = pair.server->AcceptStream();
      ASSERT_TRUE(accepted) << accepted.error().text();
      auto echoed = peers::EchoBack(**accepted);
      EXPECT_TRUE(echoed) << echoed.error().text();
    });
    threads.emplace_back([&, i] {
      auto stream = pair.client->OpenStream(kOpenLimit);
      ASSERT_TRUE(stream);
      std::thread sender([&] {
        EXPECT_TRUE(peers::WritePattern(**stream, static_cast<std::uint64_t>(i), kBytes));
        EXPECT_TRUE((*stream)->Close());
      });
      auto digest = peers::ReadDigest(**stream);
      sender.join();
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, peers::PatternDigest(static_cast<std::uint64_t>(i), kBytes));
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace velto::transport
