// Our yamux against hashicorp/yamux (the Go peer, with the local-close fix), over TCP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/log_capture.h"
#include "transport/peers/pattern.h"
#include "transport/peers/peer_process.h"
#include "transport/peers/stream_commands.h"
#include "transport/yamux/session.h"
#include "transport/yamux_fixture.h"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using peers::PeerProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::kOpenLimit;
using testing::QuietConfig;

// Runs our yamux sessions over TCP against a hashicorp/yamux process. ConnectToGo starts that
// process, dials the address it reports and starts our session; a test then opens streams and
// sends text commands on them, which make the Go side echo, send, open streams, ping or shut down.
// Replies, digests and process events are compared with what our side saw. Where the peer opens
// streams, other threads accept them while the control stream waits for its answer. GoSession
// declares the session after the peer, so the session is destroyed first, while the process object
// still exists.
struct GoSession {
  std::unique_ptr<PeerProcess> peer;
  std::unique_ptr<yamux::Session> session;

  // A failed open is recorded and returned as null. It uses EXPECT because gtest's fatal ASSERT
  // macros work only in functions that return void.
  std::unique_ptr<base::Stream> Open() {
    auto stream = session->OpenStream(kOpenLimit);
    EXPECT_TRUE(stream) << stream.error().text();
    return stream ? std::move(*stream) : nullptr;
  }
};

// A client session of ours connected to a Go yamux server started with flags.
GoSession ConnectToGo(std::vector<std::string> flags, const yamux::Config& config = QuietConfig()) {
  // The mode word goes ahead of the caller's flags. The vector was taken by value, so the caller's
  // copy is untouched.
  flags.insert(flags.begin(), "yamux");
  GoSession s;
  auto peer = PeerProcess::Transport(flags);
  EXPECT_TRUE(peer) << peer.error().text();
  // Each early return leaves session null with the failure already recorded, so a caller can test
  // go.session before using it.
  if (!peer) return s;
  s.peer = std::move(*peer);
  auto tcp = platform::DialTcp(s.peer->ready(), 5s);
  EXPECT_TRUE(tcp) << tcp.error().text();
  if (!tcp) return s;
  auto session = yamux::Session::Start(std::move(*tcp), yamux::Role::Client, config);
  EXPECT_TRUE(session) << session.error().text();
  if (session) s.session = std::move(*session);
  return s;
}

// hashicorp/yamux as a relay that opens more streams than we allow while we hold every one we
// accepted: those beyond the limit are reset at once (its reads fail with "connection reset"), the
// others answered; once ours end, it may open streams again. One log line for the burst, one more
// with its count when streams are accepted again.
TEST(YamuxInterop, StreamsBeyondTheLimitAreResetAndTheOthersServed) {
  // Created before the session, so it is listening when the first line is logged and is destroyed
  // after the session has gone.
  test_support::LogCapture log;
  auto go = ConnectToGo({});
  constexpr std::size_t kBeyond = 50;
  // Holding the accepted streams keeps their slots taken, which is what pushes the flood over the
  // limit. Only the acceptor touches the vector until it is joined.
  std::vector<std::unique_ptr<base::Stream>> held;
  std::thread acceptor([&] {
    // Accepts exactly as many streams as the limit. Refused ones are never handed out, so one more
    // call would wait for a stream that does not come.
    for (std::size_t i = 0; i < kMaxIncomingStreams; ++i) {
      auto stream = go.session->AcceptStream();
      if (!stream) {
        ADD_FAILURE() << stream.error().text();
        return;
      }
      EXPECT_TRUE((*stream)->Write("y"));
      held.push_back(std::move(*stream));
    }
  });
  // We open this stream ourselves, so it does not count against the limit on the peer's streams;
  // otherwise one fewer would be answered.
  auto control = go.Open();
  // With a limit of 100 the command is "flood 150", and the expected reply is "answered=100
  // reset=50 other=0".
  auto flood = peers::Ask(*control, fmt::format("flood {}", kMaxIncomingStreams + kBeyond));
  // Joined before the fatal assertions: one that returned early would destroy a joinable
  // std::thread, which terminates the whole test program.
  acceptor.join();
  ASSERT_TRUE(flood) << flood.error().text();
  ASSERT_EQ(*flood, fmt::format("answered={} reset={} other=0", kMaxIncomingStreams, kBeyond));
  // Letting go of the streams frees their slots. The next stream accepted from the peer then
  // brings the log line with the count.
  held.clear();

  std::vector<std::thread> echoers;
  for (int i = 0; i < 4; ++i) {
    // The echoers must run alongside the command below, because its answer comes only after the
    // peer's streams have been served. A fatal assertion in here leaves only this lambda.
    echoers.emplace_back([&] {
      auto stream = go.session->AcceptStream();
      ASSERT_TRUE(stream) << stream.error().text();
      EXPECT_TRUE(peers::EchoBack(**stream));
    });
  }
  // Four streams, one for each echoer. The temporary stream lives until the end of this full
  // expression, so it outlasts the exchange.
  auto again = peers::Ask(*go.Open(), "open 4 100000");
  for (auto& t : echoers) t.join();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "ok");
  std::vector<std::string> lines;
  // Keeps unrelated log output out of the match below, which requires exactly two lines in this
  // order.
  for (const std::string& line : log.Lines()) {
    if (line.find("yamux") != std::string::npos) lines.push_back(line);
  }
  EXPECT_THAT(lines,
              ::testing::ElementsAre(HasSubstr("refusing the streams it opens until some end"),
                                     HasSubstr(fmt::format("refused {} streams", kBeyond))));
}

TEST(YamuxInterop, ReadsUntilThePeersFinAfterClosingItsOwnSide) {
  auto go = ConnectToGo({});
  auto stream = go.Open();
  const std::string data = peers::PatternBytes(1, 1 << 20);
  // Writing needs its own thread: 1 MiB is four times the 256 KiB initial window, so if nobody
  // read the echo, both directions could fill up and stall.
  std::thread sender([&] {
    EXPECT_TRUE(stream->Write("echo\n"));
    EXPECT_TRUE(stream->Write(data));
    EXPECT_TRUE(stream->Close());
  });
  auto back = base::ReadAll(*stream, 2 << 20);
  sender.join();
  ASSERT_TRUE(back) << back.error().text();
  // Compared as a bool so that a mismatch does not print megabytes of pattern.
  EXPECT_TRUE(*back == data);
}

TEST(YamuxInterop, WriteLastEndsTheStreamBehindItsBytes) {
  auto go = ConnectToGo({});
  // Nothing, one frame, and more than a data frame or the initial window holds; the short one
  // many times, since a peer that lost the bytes in front of the end did so only now and then.
  std::vector<std::size_t> sizes{0, std::size_t{1} << 20};
  // This overload takes a position, a count and a value: it adds 200 rounds of 300 bytes, making
  // 202 rounds with the two sizes above.
  sizes.insert(sizes.end(), 200, 300);
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto stream = go.Open();
    const std::string data = peers::PatternBytes(2, size);
    // The command goes out separately, so in the round of size 0 WriteLast has nothing to send but
    // the end itself.
    ASSERT_TRUE(stream->Write("echo\n"));
    std::thread sender([&] { EXPECT_TRUE(stream->WriteLast(data)); });
    // The echo ends only once the peer saw our end.
    auto back = base::ReadAll(*stream, 2 << 20);
    sender.join();
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_TRUE(*back == data) << back->size() << " bytes came back";
    // WriteLast has closed our side, so even one more byte must be refused.
    EXPECT_FALSE(stream->Write("x"));
  }
}

struct TransferCase {
  int streams;
  // Counts for each stream, not in total: 16 streams of 4 MiB move 64 MiB.
  std::size_t bytes;
  friend void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.streams << " x " << c.bytes << " bytes";
  }
};

class YamuxTransfer : public ::testing::TestWithParam<TransferCase> {};

// Half the streams upload, half download, all at once; every byte checked by digest.
TEST_P(YamuxTransfer, ManyStreamsBothWaysArriveExactly) {
  auto go = ConnectToGo({});
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> answers(static_cast<std::size_t>(GetParam().streams));
  for (int i = 0; i < GetParam().streams; ++i) {
    threads.emplace_back([&, i] {
      auto stream = go.Open();
      if (!stream) return;
      const auto seed = static_cast<std::uint64_t>(i);
      // Even streams upload and odd ones download; both yield a digest. The seed is the stream's
      // index, so bytes that strayed between streams would change it.
      auto answer = i % 2 == 0 ? peers::Upload(*stream, seed, GetParam().bytes)
                               : peers::Download(*stream, seed, GetParam().bytes);
      // Keeping the error text here makes the comparison below show why a stream failed. A failed
      // open leaves the entry empty, which also mismatches.
      answers[static_cast<std::size_t>(i)] = answer ? *answer : answer.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < GetParam().streams; ++i) {
    EXPECT_EQ(answers[static_cast<std::size_t>(i)],
              peers::PatternDigest(static_cast<std::uint64_t>(i), GetParam().bytes))
        << "stream " << i;
  }
}

// The sizes sit around the 256 KiB initial window: nothing, one byte, one byte more than the
// window (262145, which needs a window update to finish), sixteen windows, and exactly one.
INSTANTIATE_TEST_SUITE_P(Loads, YamuxTransfer,
                         ::testing::Values(TransferCase{1, 0}, TransferCase{2, 1},
                                           TransferCase{2, 256 * 1024 + 1},
                                           TransferCase{16, 4 << 20},
                                           TransferCase{64, 256 * 1024}));

// The Go session ends itself on any data beyond the window it gave, so this proves we wait for
// its window updates while it reads slowly.
TEST(YamuxInterop, SlowPeerReaderHoldsOurWriterBack) {
  auto go = ConnectToGo({});
  auto stream = go.Open();
  // Eight initial windows, so the write can finish only if the peer keeps granting more.
  constexpr std::size_t kBytes = 2 << 20;
  ASSERT_TRUE(stream->Write("slowsink 32768 1\n"));
  ASSERT_TRUE(peers::WritePattern(*stream, 7, kBytes));
  // Our end tells the peer that the data is complete; its digest line is then read on the
  // half-closed stream.
  ASSERT_TRUE(stream->Close());
  auto answer = peers::ReadLine(*stream);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, peers::PatternDigest(7, kBytes));
}

// The Go side may not send beyond the window we gave; it gets more only as we read.
TEST(YamuxInterop, OurSlowReaderGetsEverything) {
  auto go = ConnectToGo({});
  auto stream = go.Open();
  constexpr std::size_t kBytes = 3 << 20;
  ASSERT_TRUE(stream->Write(fmt::format("source {} 9\n", kBytes)));
  peers::Sha256 hash;
  std::size_t total = 0;
  char buffer[8192];
  while (true) {
    auto n = stream->Read(buffer);
    if (!n) {
      // The normal end of a stream also arrives as an error, so this kind alone leaves the loop
      // without failing the test.
      ASSERT_TRUE(n.error().Is(base::ErrorKind::EndOfStream)) << n.error().text();
      break;
    }
    hash.Add(std::string_view(buffer, *n));
    total += *n;
    // True when this read reached or crossed a multiple of 256 KiB. Going from 258048 to 266240
    // with 8192 bytes leaves a remainder of 4096, which is below 8192, so it pauses. The 3 MiB
    // give twelve pauses.
    if (total % (256 * 1024) < *n) std::this_thread::sleep_for(5ms);
  }
  // The digest text starts with the byte count, so a short stream fails visibly as well as a
  // corrupted one.
  EXPECT_EQ(fmt::format("{} {}", total, hash.HexDigest()), peers::PatternDigest(9, kBytes));
}

TEST(YamuxInterop, PeerOpensStreamsThatWeServe) {
  auto go = ConnectToGo({});
  constexpr int kStreams = 8;
  std::vector<std::thread> servers;
  for (int i = 0; i < kStreams; ++i) {
    servers.emplace_back([&] {
      auto accepted = go.session->AcceptStream();
      ASSERT_TRUE(accepted) << accepted.error().text();
      EXPECT_TRUE(peers::EchoBack(**accepted));
    });
  }
  auto control = go.Open();
  // At 600 KiB each stream exceeds the initial window in both directions, so the echo depends on
  // window updates from both sides.
  auto answer = peers::Ask(*control, fmt::format("open {} {}", kStreams, 600 * 1024));
  for (auto& t : servers) t.join();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "ok");
}

TEST(YamuxInterop, PingsAreAnsweredBothWays) {
  auto go = ConnectToGo({});
  auto rtt = go.session->Ping();
  EXPECT_TRUE(rtt) << rtt.error().text();
  auto stream = go.Open();
  auto answer = peers::Ask(*stream, "ping");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "ok");
}

TEST(YamuxInterop, KeepAlivePingsReachThePeer) {
  // Starts from the defaults instead of QuietConfig, which would switch off the pings under test.
  yamux::Config config;
  config.keep_alive_interval = 20ms;
  auto go = ConnectToGo({}, config);
  std::string pings = "0";
  // Polls the peer's count rather than sleeping once, so a slow machine only needs more rounds.
  while (std::stoi(pings) < 3) {
    std::this_thread::sleep_for(20ms);
    auto stream = go.Open();
    auto answer = peers::Ask(*stream, "pings");
    ASSERT_TRUE(answer) << answer.error().text();
    pings = *answer;
  }
  EXPECT_FALSE(go.session->Done().Fired());
}

// Go's keep-alive ends its session unless every ping is answered within its write limit.
TEST(YamuxInterop, PeersKeepAlivePingsAreAnswered) {
  auto go = ConnectToGo({"-keepalive", "10ms", "-write-timeout", "2s"});
  // Twenty rounds with 10ms sleeps last at least 200ms, long enough for several keep-alive
  // intervals; an answer in each round shows the session is still up.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    auto stream = go.Open();
    auto answer = peers::Ask(*stream, "ping");
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ(*answer, "ok");
  }
}

TEST(YamuxInterop, PeersGoAwayStopsNewStreamsOnly) {
  auto go = ConnectToGo({});
  // Opened before the GoAway, since it must carry the command and later show that existing streams
  // go on.
  auto stream = go.Open();
  auto answer = peers::Ask(*stream, "goaway");
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(*answer, "ok");
  // Expects the GoAway to have been handled by the time the command's answer was read; otherwise
  // this open could still succeed.
  auto refused = go.session->OpenStream(kOpenLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "remote end is not accepting connections");
  auto echoed = peers::Ask(*stream, "still here");
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(*echoed, "still here");
}

TEST(YamuxInterop, OurGoAwayRefusesThePeersStreams) {
  auto go = ConnectToGo({});
  auto stream = go.Open();
  ASSERT_TRUE(go.session->GoAway());
  auto answer = peers::Ask(*stream, "open 1 10");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_THAT(*answer, StartsWith("error"));
}

// A Go server that never accepts, with room for one stream: the second is reset, and the first
// is never acknowledged.
TEST(YamuxInterop, StreamBeyondThePeersBacklogIsReset) {
  auto go = ConnectToGo({"-accept=false", "-backlog", "1"});
  auto first = go.Open();
  // Opening does not wait for an acknowledgement, so this succeeds on our side and the reset shows
  // up only in the read.
  auto second = go.Open();
  char c;
  auto read = second->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "stream reset by peer");
  EXPECT_TRUE(read.error().Is(base::ErrorKind::Reset));
  EXPECT_FALSE(second->Write("x"));
}

TEST(YamuxInterop, UnacknowledgedOpenEndsTheSession) {
  yamux::Config config = QuietConfig();
  // Shortened so that the session ends quickly. The error text below repeats this value, so change
  // both together.
  config.stream_open_timeout = 200ms;
  auto go = ConnectToGo({"-accept=false"}, config);
  auto stream = go.Open();
  go.session->Done().Wait();
  EXPECT_THAT(go.session->Error().text(),
              HasSubstr("was not acknowledged by the peer within 200ms"));
  char c;
  auto read = stream->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().text(), HasSubstr("session shutdown"));
}

TEST(YamuxInterop, AbortResetsThePeersStream) {
  auto go = ConnectToGo({});
  auto stream = go.Open();
  auto watching = peers::Ask(*stream, "watch");
  ASSERT_TRUE(watching) << watching.error().text();
  ASSERT_TRUE(stream->Write("some data"));
  stream->Abort();
  // The stream can no longer carry an answer, so the peer reports how it ended through a process
  // event.
  auto ended = go.peer->WaitEvent("stream-end");
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(*ended, "stream-end connection reset");
  char c;
  auto read = stream->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(read);
  // Our own abort reads as Closed here; Reset is the kind seen when the peer resets the stream.
  EXPECT_TRUE(read.error().Is(base::ErrorKind::Closed));
  EXPECT_FALSE(stream->Write("more"));
}

// Each way a stream of ours fails against hashicorp/yamux, and the kind a caller tests for it.
struct KindCase {
  // Also becomes the end of the test's name, so it must be unique and limited to characters gtest
  // accepts there.
  std::string name;
  std::vector<std::string> flags;
  yamux::Config config;
  // Drives the session into the failure and returns it.
  std::function<base::Error(GoSession&)> provoke;
  base::ErrorKind kind;
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
};

class YamuxFailureKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(YamuxFailureKind, IsTheOneCallersTestFor) {
  auto go = ConnectToGo(GetParam().flags, GetParam().config);
  // The provoke functions use the session without checking it, so a failed connection has to stop
  // here.
  ASSERT_TRUE(go.session);
  const base::Error error = GetParam().provoke(go);
  EXPECT_TRUE(error.Is(GetParam().kind)) << error.text();
}

base::Error ReadFailure(base::Stream& stream) {
  char c;
  auto read = stream.Read(std::span<char>(&c, 1));
  // A read that succeeds is turned into an error too, so the case fails on its kind and prints
  // this text.
  return read ? base::Error("read a byte") : read.error();
}

// Meant for a peer that never accepts; with one that does, a slow acknowledgement could end the
// session.
yamux::Config ShortOpenLimit() {
  yamux::Config config = QuietConfig();
  config.stream_open_timeout = 200ms;
  return config;
}

// The last argument names the cases, giving for example
// Failures/YamuxFailureKind.IsTheOneCallersTestFor/ResetByThePeer.
INSTANTIATE_TEST_SUITE_P(
    Failures, YamuxFailureKind,
    ::testing::Values(
        // The peer's backlog is full: it resets the stream.
        KindCase{"ResetByThePeer",
                 {"-accept=false", "-backlog", "1"},
                 QuietConfig(),
                 [](GoSession& go) {
                   // Kept in a variable so that it still fills the backlog of one while the second
                   // stream is opened and read.
                   auto first = go.Open();
                   return ReadFailure(*go.Open());
                 },
                 base::ErrorKind::Reset},
        KindCase{"WrittenAfterClose",
                 {},
                 QuietConfig(),
                 [](GoSession& go) {
                   auto stream = go.Open();
                   EXPECT_TRUE(stream->Close());
                   auto written = stream->Write("x");
                   return written ? base::Error("written") : written.error();
                 },
                 base::ErrorKind::Closed},
        KindCase{"ReadAfterAbort",
                 {},
                 QuietConfig(),
                 [](GoSession& go) {
                   auto stream = go.Open();
                   stream->Abort();
                   return ReadFailure(*stream);
                 },
                 base::ErrorKind::Closed},
        KindCase{"SessionClosedHere",
                 {},
                 QuietConfig(),
                 [](GoSession& go) {
                   auto stream = go.Open();
                   go.session->Close();
                   return ReadFailure(*stream);
                 },
                 base::ErrorKind::Closed},
        // The peer never accepts: the session ends when the open is not acknowledged in time,
        // and the stream's failure says so through the session's end.
        KindCase{"OpenNeverAcknowledged",
                 {"-accept=false"},
                 ShortOpenLimit(),
                 [](GoSession& go) { return ReadFailure(*go.Open()); },
                 base::ErrorKind::Timeout}),
    [](const auto& info) { return info.param.name; });

TEST(YamuxInterop, PeerClosingTheSessionEndsOurs) {
  auto go = ConnectToGo({});
  // Takes no part in the shutdown command, so its failing read shows that the session's end
  // reaches idle streams as well.
  auto idle = go.Open();
  auto stream = go.Open();
  ASSERT_TRUE(stream->Write("close-session\n"));
  go.session->Done().Wait();
  EXPECT_FALSE(go.session->AcceptStream());
  EXPECT_FALSE(go.session->OpenStream(kOpenLimit));
  char c;
  EXPECT_FALSE(idle->Read(std::span<char>(&c, 1)));
}

TEST(YamuxInterop, OurCloseEndsBothSessionsAndWakesWaiters) {
  auto go = ConnectToGo({});
  // The thread may be waiting already or may call only after Close; the accept must fail either
  // way, or the join below would hang.
  std::thread acceptor([&] { EXPECT_FALSE(go.session->AcceptStream()); });
  go.session->Close();
  EXPECT_TRUE(go.session->Done().Fired());
  acceptor.join();
  auto closed = go.peer->WaitEvent("session-closed");
  EXPECT_TRUE(closed) << closed.error().text();
  EXPECT_FALSE(go.session->OpenStream(kOpenLimit));
  EXPECT_TRUE(go.session->Error().Is(base::ErrorKind::Closed));
}

// The server role: the Go peer dials us and takes the client role.
TEST(YamuxInterop, ServerRoleServesAGoClient) {
  // Port 0 lets the system pick a free port, which is read back for the peer's flags. Listening
  // comes first so that the peer's dial finds the socket open.
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  auto peer = PeerProcess::Transport(
      {"yamux", "-client", "-dial", fmt::format("127.0.0.1:{}", (*listener)->port())});
  ASSERT_TRUE(peer) << peer.error().text();
  auto tcp = (*listener)->Accept();
  ASSERT_TRUE(tcp) << tcp.error().text();
  auto session = yamux::Session::Start(std::move(*tcp), yamux::Role::Server, QuietConfig());
  ASSERT_TRUE(session) << session.error().text();

  std::thread server([&] {
    auto accepted = (*session)->AcceptStream();
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_TRUE(peers::EchoBack(**accepted));
  });
  auto control = (*session)->OpenStream(kOpenLimit);
  ASSERT_TRUE(control) << control.error().text();
  // Asks the client for one stream, matching the single accept in the server thread; its 300000
  // bytes exceed the initial window of 262144.
  auto answer = peers::Ask(**control, "open 1 300000");
  server.join();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "ok");

  // Checks the other direction: as server we open a stream and send four initial windows of data.
  auto upload = (*session)->OpenStream(kOpenLimit);
  ASSERT_TRUE(upload);
  auto digest = peers::Upload(**upload, 3, 1 << 20);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, peers::PatternDigest(3, 1 << 20));
}

}  // namespace
}  // namespace velto::transport
