// Our yamux session against a hand-driven peer that writes and reads raw frames, and against
// itself in both roles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/net.h"
#include "support/log_capture.h"
#include "transport/peers/pattern.h"
#include "transport/peers/stream_commands.h"
#include "transport/yamux/session.h"
#include "transport/yamux_fixture.h"
#include "transport/yamux/frame.h"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using yamux::Header;
using yamux::Type;

using testing::kOpenLimit;
using testing::QuietConfig;

// Our session (the client, unless told) and the raw TCP connection at the other end.
struct RawPeer {
  std::unique_ptr<yamux::Session> session;
  std::unique_ptr<platform::TcpStream> raw;
  std::vector<std::unique_ptr<base::Stream>> held;  // streams a case keeps alive
  bool ended = false;  // the session's side of the connection has ended

  static RawPeer Connect(const yamux::Config& config = QuietConfig(),
                         yamux::Role role = yamux::Role::Client) {
    RawPeer p;
    auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(listener);
    auto ours = platform::DialTcp(fmt::format("127.0.0.1:{}", (*listener)->port()), 5s);
    EXPECT_TRUE(ours);
    auto theirs = (*listener)->Accept();
    EXPECT_TRUE(theirs);
    auto session = yamux::Session::Start(std::move(*ours), role, config);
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
    if (!got) {
      ended = true;
      return Header{.type = Type::GoAway};
    }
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
      if (h.type == type || ended) return h;
    }
  }

  // Pings the session and returns the frames it sent before the answer: everything it did about
  // the frames sent before the ping.
  std::vector<Header> Sync(std::uint32_t value) {
    Send(Header{.type = Type::Ping, .flags = yamux::kSyn, .length = value});
    std::vector<Header> before;
    while (true) {
      const Header h = Next();
      if (h.type == Type::Ping && h.flags == yamux::kAck && h.length == value) return before;
      if (ended || h.type == Type::GoAway) {
        ADD_FAILURE() << "no answer to ping " << value;
        return before;
      }
      before.push_back(h);
    }
  }

  std::unique_ptr<base::Stream> Accept() {
    auto stream = session->AcceptStream();
    EXPECT_TRUE(stream) << stream.error().text();
    return stream ? std::move(*stream) : nullptr;
  }
};

bool IsResetOf(const Header& h, std::uint32_t id) {
  return h.type == Type::WindowUpdate && h.flags == yamux::kRst && h.stream_id == id;
}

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
  ASSERT_TRUE(p.session->Done().WaitFor(10s)) << "the session goes on";
  EXPECT_THAT(p.session->Error().text(), HasSubstr(GetParam().error));
  EXPECT_TRUE(p.session->Error().Is(base::ErrorKind::Protocol));
  const Header goaway = p.NextOf(Type::GoAway);
  EXPECT_EQ(goaway.length, static_cast<std::uint32_t>(yamux::GoAwayCode::ProtocolError));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, YamuxViolation,
    ::testing::Values(
        Violation{"BadVersion",
                  [](RawPeer& p) { p.Send(Header{.version = 1, .type = Type::Ping}); },
                  "invalid protocol version 1"},
        Violation{"BadType", [](RawPeer& p) { p.Send(Header{.type = static_cast<Type>(7)}); },
                  "invalid message type 7"},
        Violation{"StreamOpenedTwice",
                  [](RawPeer& p) {
                    p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 2));
                    p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 2));
                  },
                  "stream 2 opened twice"},
        // The session no longer routes frames to a stream reset by the peer, but our caller still
        // holds it: its id is still taken.
        Violation{"StreamReopenedWhileWeHoldIt",
                  [](RawPeer& p) {
                    p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 2));
                    p.held.push_back(p.Accept());
                    p.Send(Frame(Type::WindowUpdate, yamux::kRst, 2));
                    p.Sync(1);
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

INSTANTIATE_TEST_SUITE_P(
    Codes, YamuxPeerGoAway,
    ::testing::Values(GoAwayCase{1, "the peer reported a yamux protocol error"},
                      GoAwayCase{2, "the peer reported an internal yamux error"},
                      GoAwayCase{9, "unexpected go away code 9 received"}));

TEST(YamuxRaw, StreamsBeyondTheBacklogAreReset) {
  yamux::Config config = QuietConfig();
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

// ---- which ids the peer may open ----

struct SynCase {
  std::string name;
  yamux::Role role;
  Type type;  // the SYN comes on a window update or on a data frame
  std::uint32_t id;
  std::string error;  // empty: the stream is accepted
  friend void PrintTo(const SynCase& c, std::ostream* os) { *os << c.name; }
};

class YamuxPeerSyn : public ::testing::TestWithParam<SynCase> {};

// The client opens odd ids and the server even ones; id 0 belongs to neither. A SYN for one of our
// own ids would give the peer's stream the id of one of ours: the session ends, with a GoAway
// that carries the protocol-error code.
TEST_P(YamuxPeerSyn, OnlyThePeersOwnIdsOpenStreams) {
  const SynCase& c = GetParam();
  auto p = RawPeer::Connect(QuietConfig(), c.role);
  p.Send(Frame(c.type, yamux::kSyn, c.id), c.type == Type::Data ? "hi" : "");
  if (c.error.empty()) {
    auto stream = p.Accept();
    ASSERT_TRUE(stream);
    const Header ack = p.Next();
    EXPECT_EQ(ack.flags, yamux::kAck);
    EXPECT_EQ(ack.stream_id, c.id);
    EXPECT_FALSE(p.session->Done().Fired());
    return;
  }
  ASSERT_TRUE(p.session->Done().WaitFor(10s)) << "the session goes on";
  EXPECT_EQ(p.session->Error().text(), "yamux protocol error: " + c.error);
  EXPECT_TRUE(p.session->Error().Is(base::ErrorKind::Protocol));
  const Header goaway = p.NextOf(Type::GoAway);
  EXPECT_EQ(goaway.length, static_cast<std::uint32_t>(yamux::GoAwayCode::ProtocolError));
  // Nothing is left to share the id with: opening fails at once.
  EXPECT_FALSE(p.session->OpenStream(kOpenLimit));
}

constexpr std::string_view kOddIdsAreOurs = "but odd ids are ours (we are the yamux client)";
constexpr std::string_view kEvenIdsAreOurs = "but even ids are ours (we are the yamux server)";

INSTANTIATE_TEST_SUITE_P(
    Ids, YamuxPeerSyn,
    ::testing::Values(SynCase{"ClientAcceptsEven", yamux::Role::Client, Type::WindowUpdate, 2, ""},
                      SynCase{"ClientAcceptsEvenOnData", yamux::Role::Client, Type::Data, 4, ""},
                      SynCase{"ClientRefusesOdd", yamux::Role::Client, Type::WindowUpdate, 1,
                              fmt::format("the peer opened stream 1, {}", kOddIdsAreOurs)},
                      SynCase{"ClientRefusesOddOnData", yamux::Role::Client, Type::Data, 7,
                              fmt::format("the peer opened stream 7, {}", kOddIdsAreOurs)},
                      SynCase{"ClientRefusesZero", yamux::Role::Client, Type::WindowUpdate, 0,
                              "the peer opened stream 0, which no stream may use"},
                      SynCase{"ServerAcceptsOdd", yamux::Role::Server, Type::WindowUpdate, 1, ""},
                      SynCase{"ServerRefusesEven", yamux::Role::Server, Type::WindowUpdate, 2,
                              fmt::format("the peer opened stream 2, {}", kEvenIdsAreOurs)},
                      SynCase{"ServerRefusesZero", yamux::Role::Server, Type::Data, 0,
                              "the peer opened stream 0, which no stream may use"}),
    [](const auto& info) { return info.param.name; });

// ---- the end of the session reaches every stream handed out ----

struct HeldCase {
  std::string name;
  // Makes the stream (the peer's frames go through p) and blocks on it until the session ends.
  std::function<std::unique_ptr<base::Stream>(RawPeer&)> make;
  bool write;  // blocks in Write (beyond the send window), else in Read
  friend void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }
};

std::unique_ptr<base::Stream> OpenAcknowledged(RawPeer& p) {
  auto stream = p.session->OpenStream(kOpenLimit);
  EXPECT_TRUE(stream);
  const Header syn = p.Next();
  p.Send(Frame(Type::WindowUpdate, yamux::kAck, syn.stream_id));
  return stream ? std::move(*stream) : nullptr;
}

std::unique_ptr<base::Stream> AcceptFromPeer(RawPeer& p, std::uint16_t extra_flags = 0) {
  p.Send(Frame(Type::WindowUpdate, yamux::kSyn | extra_flags, 2));
  return p.Accept();
}

class YamuxHeldStream : public ::testing::TestWithParam<HeldCase> {};

TEST_P(YamuxHeldStream, WakesPromptlyWhenTheSessionEnds) {
  auto p = RawPeer::Connect();
  auto stream = GetParam().make(p);
  ASSERT_TRUE(stream);
  p.Sync(1);  // the session has handled everything the case sent
  auto blocked = std::async(std::launch::async, [&]() -> base::Status {
    if (GetParam().write) return stream->Write(std::string(1 << 20, 'w'));
    char c;
    auto read = stream->Read(std::span<char>(&c, 1));
    if (!read) return std::unexpected(read.error());
    return base::Fail("read a byte");
  });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << "not blocked";
  p.raw->Abort();  // the relay's connection drops
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready)
      << "still blocked after the session ended";
  const base::Status ended = blocked.get();
  ASSERT_FALSE(ended);
  EXPECT_THAT(ended.error().text(), HasSubstr("connection closed by the peer"));
  EXPECT_TRUE(p.session->Done().WaitFor(5s));  // it fails the streams first
}

INSTANTIATE_TEST_SUITE_P(
    Streams, YamuxHeldStream,
    ::testing::Values(
        HeldCase{"OpenedReading", OpenAcknowledged, false},
        HeldCase{"OpenedWriting", OpenAcknowledged, true},
        HeldCase{"AcceptedReading", [](RawPeer& p) { return AcceptFromPeer(p); }, false},
        HeldCase{"AcceptedWriting", [](RawPeer& p) { return AcceptFromPeer(p); }, true},
        HeldCase{"PeerFinishedWriting", [](RawPeer& p) { return AcceptFromPeer(p, yamux::kFin); },
                 true},
        HeldCase{"ClosedByUsReading",
                 [](RawPeer& p) {
                   auto stream = OpenAcknowledged(p);
                   EXPECT_TRUE(stream->Close());
                   return stream;
                 },
                 false}),
    [](const auto& info) { return info.param.name; });

// A stream the peer resets, or whose session ends, is given up: whoever works for it learns so
// without reading or writing, also after the peer has finished sending (its FIN says nothing more).
TEST(YamuxRaw, AResetOrTheSessionsEndGivesTheStreamUp) {
  auto p = RawPeer::Connect();
  auto reset = AcceptFromPeer(p, yamux::kFin);
  p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 4));
  auto dropped = p.Accept();
  ASSERT_TRUE(reset && dropped);
  base::Signal reset_seen, dropped_seen;
  const std::stop_callback on_reset(reset->GivenUp(), [&] { reset_seen.Fire(); });
  const std::stop_callback on_dropped(dropped->GivenUp(), [&] { dropped_seen.Fire(); });
  p.Sync(1);
  EXPECT_FALSE(reset_seen.Fired());
  p.Send(Frame(Type::WindowUpdate, yamux::kRst, 2));
  EXPECT_TRUE(reset_seen.WaitFor(5s));
  EXPECT_FALSE(dropped_seen.Fired());
  p.raw->Abort();
  EXPECT_TRUE(dropped_seen.WaitFor(5s));
}

// ---- how many streams the peer may have open ----

struct SlotCase {
  std::string name;
  // Does something to the peer's stream 2, which waits to be accepted.
  std::function<void(RawPeer&)> act;
  bool frees;  // afterwards the peer may open another stream
  friend void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }
};

class YamuxInboundLimit : public ::testing::TestWithParam<SlotCase> {};

// A stream of the peer's counts until it has ended both ways (or was reset) and we let go of it.
TEST_P(YamuxInboundLimit, AStreamCountsUntilEndedAndReleased) {
  yamux::Config config = QuietConfig();
  config.max_inbound_streams = 1;
  auto p = RawPeer::Connect(config);
  p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 2));
  GetParam().act(p);
  p.Sync(1);
  p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 4));
  const std::vector<Header> answers = p.Sync(2);
  const bool refused =
      std::any_of(answers.begin(), answers.end(), [](const Header& h) { return IsResetOf(h, 4); });
  EXPECT_EQ(refused, !GetParam().frees);
  EXPECT_FALSE(p.session->Done().Fired());
  if (GetParam().frees) {
    auto stream = p.session->AcceptStream();
    ASSERT_TRUE(stream);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Slots, YamuxInboundLimit,
    ::testing::Values(
        SlotCase{"WaitingToBeAccepted", [](RawPeer&) {}, false},
        SlotCase{"ResetByThePeerWhileWaiting",
                 [](RawPeer& p) { p.Send(Frame(Type::WindowUpdate, yamux::kRst, 2)); }, false},
        SlotCase{"AcceptedAndHeld", [](RawPeer& p) { p.held.push_back(p.Accept()); }, false},
        SlotCase{"EndedBothWaysButHeld",
                 [](RawPeer& p) {
                   p.held.push_back(p.Accept());
                   p.Send(Frame(Type::WindowUpdate, yamux::kFin, 2));
                   EXPECT_TRUE(p.held.back()->Close());
                 },
                 false},
        SlotCase{"EndedBothWaysAndReleased",
                 [](RawPeer& p) {
                   auto stream = p.Accept();
                   p.Send(Frame(Type::WindowUpdate, yamux::kFin, 2));
                   EXPECT_TRUE(stream->Close());
                 },
                 true},
        SlotCase{"ClosedByUsAndReleasedButThePeerGoesOn",
                 [](RawPeer& p) {
                   auto stream = p.Accept();
                   EXPECT_TRUE(stream->Close());
                 },
                 false},
        SlotCase{"ResetByThePeerAndReleased",
                 [](RawPeer& p) {
                   auto stream = p.Accept();
                   p.Send(Frame(Type::WindowUpdate, yamux::kRst, 2));
                   p.Sync(3);
                 },
                 true},
        SlotCase{"AbortedButHeld",
                 [](RawPeer& p) {
                   p.held.push_back(p.Accept());
                   p.held.back()->Abort();
                 },
                 false},
        SlotCase{"ReleasedWhileOpen", [](RawPeer& p) { (void)p.Accept(); }, true}),
    [](const auto& info) { return info.param.name; });

std::vector<std::string> YamuxLines(const test_support::LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines()) {
    if (line.find("yamux") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A relay that opens far more streams than the limit: the excess is reset at once and none of
// its bytes kept, one line says so and one more how many once streams are accepted again, and
// the streams already open go on.
TEST(YamuxRaw, StreamsBeyondTheLimitAreResetAtOnceAndLoggedOncePerBurst) {
  test_support::LogCapture log;
  auto p = RawPeer::Connect();  // the default limit, as over QUIC
  ASSERT_EQ(QuietConfig().max_inbound_streams, kMaxIncomingStreams);
  constexpr std::uint32_t kLimit = kMaxIncomingStreams;
  constexpr std::uint32_t kBeyond = 50;
  for (std::uint32_t i = 0; i < kLimit; ++i)
    p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 2 + 2 * i));
  for (std::uint32_t i = kLimit; i < kLimit + kBeyond; ++i) {
    const std::uint32_t id = 2 + 2 * i;
    p.Send(Frame(Type::Data, yamux::kSyn, id), std::string(1000, 'x'));
  }
  // Beyond a window: were any of it kept for the stream, the session would end. (Once, so that
  // the socket holds it all even when the session stops reading.)
  p.Send(Frame(Type::Data, 0, 2 + 2 * kLimit), std::string(yamux::kInitialWindow + 1, 'y'));
  const std::vector<Header> answers = p.Sync(1);
  ASSERT_EQ(answers.size(), kBeyond);
  for (std::uint32_t i = 0; i < kBeyond; ++i)
    EXPECT_TRUE(IsResetOf(answers[i], 2 + 2 * (kLimit + i))) << i;
  EXPECT_FALSE(p.session->Done().Fired()) << p.session->Error().text();
  EXPECT_THAT(
      YamuxLines(log),
      ::testing::ElementsAre(HasSubstr(
          "yamux: the peer has 100 streams open, the most we allow; refusing the streams it "
          "opens until some end")));

  // The streams within the limit are served.
  std::vector<std::unique_ptr<base::Stream>> accepted;
  for (std::uint32_t i = 0; i < kLimit; ++i) accepted.push_back(p.Accept());
  p.Send(Frame(Type::Data, 0, 2), "request");
  std::string request(7, '\0');
  ASSERT_TRUE(base::ReadFull(*accepted.front(), request));
  EXPECT_EQ(request, "request");
  ASSERT_TRUE(accepted.front()->Write("answer"));
  EXPECT_EQ(p.NextOf(Type::Data).stream_id, 2u)
      << "no answer";  // the ACKs of the accepted streams go first

  // One stream ends; the next one the relay opens is accepted, and the burst is summed up.
  p.Send(Frame(Type::WindowUpdate, yamux::kFin, 2));
  ASSERT_TRUE(accepted.front()->Close());
  accepted.front().reset();
  p.Sync(2);
  p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 1000));
  EXPECT_TRUE(p.Accept());
  p.Sync(3);  // the reader has logged what it had to about the SYN
  EXPECT_THAT(YamuxLines(log),
              ::testing::ElementsAre(
                  HasSubstr("refusing the streams it opens"),
                  HasSubstr("yamux: refused 50 streams the peer opened beyond the limit")));
}

// Refusals are answers the peer must read: one that opens streams and never reads is cut off
// before their resets pile up in memory.
TEST(YamuxRaw, PeerThatNeverReadsItsRefusalsIsCutOff) {
  yamux::Config config = QuietConfig();
  config.max_inbound_streams = 1;
  config.write_timeout = 2s;
  auto p = RawPeer::Connect(config);
  p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 2));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    constexpr std::uint32_t kBatch = 10'000;
    std::string batch;
    for (std::uint32_t id = 4; !stop && id < 8'000'000; id += 2 * kBatch) {
      batch.clear();
      for (std::uint32_t i = 0; i < kBatch; ++i) {
        const auto h = yamux::Encode(Frame(Type::WindowUpdate, yamux::kSyn, id + 2 * i));
        batch.append(h.data(), h.size());
      }
      if (!p.raw->Write(batch)) return;
    }
  });
  const bool ended = p.session->Done().WaitFor(30s);
  stop = true;
  p.raw->Abort();
  flood.join();
  ASSERT_TRUE(ended) << "the session goes on";
  EXPECT_EQ(p.session->Error().text(),
            "yamux protocol error: the peer opens streams faster than it reads our refusals");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapIsMeasurable = false;  // the sanitizer's allocator keeps its own books
#else
constexpr bool kHeapIsMeasurable = true;
#endif

// What a peer makes us hold follows the bytes it sent, not the number of frames they came in: a
// full window in 1-byte frames once cost 34 times the window (a string per frame).
TEST(YamuxRaw, AFullWindowOfTinyFramesCostsAboutTheWindow) {
  if (!kHeapIsMeasurable) GTEST_SKIP() << "the heap cannot be measured in this build";
  auto p = RawPeer::Connect();
  p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 2));
  auto stream = p.Accept();
  ASSERT_TRUE(stream);
  p.Sync(1);
  std::string frames;
  for (std::size_t i = 0; i < yamux::kInitialWindow; ++i) {
    const auto h = yamux::Encode(Frame(Type::Data, 0, 2, 1));
    frames.append(h.data(), h.size());
    frames.push_back('x');
  }
  auto heap = [] {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
  };
  const std::int64_t before = heap();
  ASSERT_TRUE(p.raw->Write(frames));
  p.Sync(2);  // all of it is in the stream's buffer now
  const std::int64_t grown = heap() - before;
  EXPECT_LT(grown, 4 * std::int64_t{yamux::kInitialWindow});
}

// Payloads that arrive in many small frames are read back whole and in order.
TEST(YamuxRaw, TinyFramesAreReadBackInOrder) {
  auto p = RawPeer::Connect();
  p.Send(Frame(Type::WindowUpdate, yamux::kSyn, 2));
  auto stream = p.Accept();
  ASSERT_TRUE(stream);
  const std::string expected = peers::PatternBytes(9, 100'000);
  std::string frames;
  for (char c : expected) {
    const auto h = yamux::Encode(Frame(Type::Data, 0, 2, 1));
    frames.append(h.data(), h.size());
    frames.push_back(c);
  }
  ASSERT_TRUE(p.raw->Write(frames));
  std::string got;
  char buffer[777];
  while (got.size() < expected.size()) {
    auto n = stream->Read(
        std::span<char>(buffer, std::min(sizeof buffer, expected.size() - got.size())));
    ASSERT_TRUE(n) << n.error().text();
    got.append(buffer, *n);
  }
  EXPECT_TRUE(got == expected);
}

TEST(YamuxRaw, StreamWhosePeerNeverFinishesIsResetAfterTheLinger) {
  yamux::Config config = QuietConfig();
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
  EXPECT_TRUE(read.error().Is(base::ErrorKind::Timeout));
}

TEST(YamuxRaw, StalledWriteEndsTheSession) {
  yamux::Config config = QuietConfig();
  config.write_timeout = 200ms;
  auto p = RawPeer::Connect(config);
  auto stream = p.session->OpenStream(kOpenLimit);
  ASSERT_TRUE(stream);
  p.Next();
  p.Send(Frame(Type::WindowUpdate, yamux::kAck, 1,
               1u << 30));  // room for far more than the socket holds
  const std::string chunk(1 << 20, 'x');
  base::Status written;
  while ((written = (*stream)->Write(chunk))) {
  }
  p.session->Done().Wait();
  EXPECT_EQ(p.session->Error().text(), "connection write timeout");
  EXPECT_THAT(written.error().text(), HasSubstr("connection write timeout"));
  EXPECT_TRUE(written.error().Is(base::ErrorKind::Timeout));
}

TEST(YamuxRaw, UnansweredKeepAliveEndsTheSession) {
  yamux::Config config;
  config.keep_alive_interval = 30ms;
  config.write_timeout = 100ms;
  auto p = RawPeer::Connect(config);
  const Header ping = p.Next();
  EXPECT_EQ(ping.type, Type::Ping);
  EXPECT_EQ(ping.flags, yamux::kSyn);
  p.session->Done().Wait();
  EXPECT_EQ(p.session->Error().text(), "keepalive timeout");
  EXPECT_TRUE(p.session->Error().Is(base::ErrorKind::Timeout));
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
  std::unique_ptr<yamux::Session> client;
  std::unique_ptr<yamux::Session> server;

  static Pair Connect(const yamux::Config& config = QuietConfig()) {
    auto p = RawPeer::Connect(config);
    auto server = yamux::Session::Start(std::move(p.raw), yamux::Role::Server, config);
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
    EXPECT_TRUE(written.error().Is(base::ErrorKind::Reset));
  });
  char c;
  ASSERT_TRUE((*accepted)->Read(std::span<char>(&c, 1)));  // the writer is under way
  (*accepted)->Abort();
  writer.join();
}

TEST(YamuxPair, OpenWaitsWhileThePeerHasNotAcknowledged) {
  yamux::Config config = QuietConfig();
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
  yamux::Config config = QuietConfig();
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
