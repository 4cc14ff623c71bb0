// Our QUIC client against quic-go (transportpeer quic): mutual TLS, the settings on the wire,
// streams both ways under load, flow control, the ways a connection and a stream end.
#include "transport/quic/connection.h"

#include <atomic>
#include <charconv>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/udp.h"
#include "support/impairment_proxy.h"
#include "transport/peers/pattern.h"
#include "transport/peers/stream_commands.h"
#include "transport/quic_fixture.h"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;
using testing::QuicPeer;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// The "largest=<n>" of the peer's answer to "datagrams"; 0 when it has none.
int LargestDatagram(std::string_view answer) {
  constexpr std::string_view kField = "largest=";
  const auto at = answer.find(kField);
  if (at == std::string_view::npos) return 0;
  int largest = 0;
  const auto digits = answer.substr(at + kField.size());
  std::from_chars(digits.data(), digits.data() + digits.size(), largest);
  return largest;
}

std::unique_ptr<QuicPeer> StartPeer(const std::vector<std::string>& flags = {}) {
  auto peer = QuicPeer::Start(flags);
  EXPECT_TRUE(peer) << peer.error().text();
  return peer ? std::move(*peer) : nullptr;
}

std::unique_ptr<quic::Connection> Dial(const QuicPeer& peer) {
  auto conn = quic::Dial(peer.address(), peer.Config(), 3s);
  EXPECT_TRUE(conn) << conn.error().text();
  return conn ? std::move(*conn) : nullptr;
}

std::shared_ptr<const tls::Credentials> Credentials(const velto::testing::Issued* identity,
                                                    const std::string& trusted_pem) {
  auto creds = testing::MakeCredentials(identity, trusted_pem);
  EXPECT_TRUE(creds) << creds.error().text();
  return creds.value_or(nullptr);
}

std::unique_ptr<base::Stream> Open(quic::Connection& conn) {
  auto stream = conn.OpenStreamSync(5s);
  EXPECT_TRUE(stream) << stream.error().text();
  return stream ? std::move(*stream) : nullptr;
}

// Runs one command on a fresh stream and returns the peer's one-line answer.
std::string Ask(quic::Connection& conn, std::string_view command) {
  auto stream = Open(conn);
  if (!stream) return "<no stream>";
  auto answer = peers::Ask(*stream, command);
  EXPECT_TRUE(answer) << command << ": " << answer.error().text();
  return answer.value_or("<no answer>");
}

// Polls a numeric answer until it stops growing for a moment, and returns it.
std::size_t SettledValue(quic::Connection& conn, std::string_view command) {
  std::size_t last = SIZE_MAX;
  for (int i = 0; i < 100; ++i) {
    const std::size_t now = std::stoull(Ask(conn, command));
    if (now == last && now > 0) return now;
    last = now;
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

// Each test talks to a quic-go peer of its own.
class Quic : public ::testing::Test {
 protected:
  // Starts the peer with flags and connects to it.
  void Connect(const std::vector<std::string>& flags = {}) {
    peer_ = StartPeer(flags);
    ASSERT_TRUE(peer_);
    conn_ = Dial(*peer_);
    ASSERT_TRUE(conn_);
  }

  std::unique_ptr<QuicPeer> peer_;
  std::unique_ptr<quic::Connection> conn_;
};

// Accepts n streams the peer opens and echoes each back, on threads of their own.
std::thread EchoAccepted(quic::Connection& conn, int n) {
  return std::thread([&conn, n] {
    std::vector<std::thread> echoes;
    for (int i = 0; i < n; ++i) {
      auto stream = conn.AcceptStream();
      ASSERT_TRUE(stream) << stream.error().text();
      echoes.emplace_back([stream = std::move(*stream)] { EXPECT_TRUE(peers::EchoBack(*stream)); });
    }
    for (auto& echo : echoes) echo.join();
  });
}

TEST_F(Quic, MutualTlsVersion1AndOurSettingsOnTheWire) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto connected = peer_->process().WaitEvent("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, "connected client=device-1 alpn=velto/1 tls=0x304 version=0x1");
  EXPECT_EQ(Ask(*conn_, "params"),
            "idle=15s bidi-local=524288 bidi-remote=524288 uni=524288 data=786432 bidi-streams=100 "
            "uni-streams=100 "
            "datagram-frame=-1");

  // The first datagrams have ngtcp2's fixed starting size; path MTU discovery then finds loopback's
  // room.
  std::string datagrams = Ask(*conn_, "datagrams");
  for (int i = 0; i < 50 && LargestDatagram(datagrams) <= 1300; ++i) {
    std::this_thread::sleep_for(100ms);
    datagrams = Ask(*conn_, "datagrams");
  }
  EXPECT_EQ(datagrams.substr(0, datagrams.find(' ')), "first=1200");
  EXPECT_GT(LargestDatagram(datagrams), 1300) << datagrams;
}

TEST_F(Quic, BulkDataLeavesInDatagramsOfThePathsSize) {
  // Full packets go to the socket many at a time where the system segments them; each must still
  // arrive as a datagram of its own, no larger than the path takes.
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto stream = Open(*conn_);
  constexpr std::size_t kSize = 8 * MiB;
  auto digest = peers::Upload(*stream, 11, kSize);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, peers::PatternDigest(11, kSize));
  const std::string datagrams = Ask(*conn_, "datagrams");
  const int largest = LargestDatagram(datagrams);
  EXPECT_GE(largest, 1200) << datagrams;
  EXPECT_LE(largest, 1452) << datagrams;
}

TEST_F(Quic, ReaderGetsTheTailOfAFlowThatStopsWithoutAnEnd) {
  // In full flow a reader is woken once a good amount waits for it; what comes last, with no end
  // of stream behind it, must reach it all the same.
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto stream = Open(*conn_);
  ASSERT_TRUE(stream->Write("echo\n"));
  const std::string data = peers::PatternBytes(12, 4 * MiB + 1000);
  auto echoed = std::async(std::launch::async, [&] {
    std::string back(data.size(), '\0');
    auto read = base::ReadFull(*stream, back);
    return read ? back : "<" + read.error().text() + ">";
  });
  ASSERT_TRUE(stream->Write(data));
  if (echoed.wait_for(20s) != std::future_status::ready) {
    stream->Abort();
    FAIL() << "the echo's last bytes never reached the reader";
  }
  EXPECT_TRUE(echoed.get() == data);
}

TEST_F(Quic, WriteLastEndsTheStreamBehindItsBytes) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Nothing, one packet, and more than the stream holds back unsent at a time.
  for (const std::size_t size : {std::size_t{0}, std::size_t{300}, 4 * MiB}) {
    SCOPED_TRACE(size);
    auto stream = Open(*conn_);
    const std::string data = peers::PatternBytes(3, size);
    ASSERT_TRUE(stream->Write("echo\n"));
    auto sent = std::async(std::launch::async, [&] { return stream->WriteLast(data); });
    // The echo ends only once the peer saw our end.
    auto back = base::ReadAll(*stream, 8 * MiB);
    ASSERT_TRUE(sent.get());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == data);
    EXPECT_FALSE(stream->Write("x"));
  }
}

// One direction of a path with this round trip.
test_support::Impairment OneWayOf(std::chrono::milliseconds round_trip) {
  test_support::Impairment impairment;
  impairment.delay = round_trip / 2;
  return impairment;
}

TEST_F(Quic, UploadFindsThePathsPaceAgainAfterItsRoundTripRose) {
  // Connected over a 10 ms path whose round trip then rises to 50 ms (a busy Wi-Fi, a roam), what
  // we send must find the new path's pace. ngtcp2 0.12's CUBIC capped its window by the lowest
  // round trip it had seen, which held such an upload near 0.8 MB/s for the rest of the connection.
  // The floor is well above that and a third of what a sanitizer build reaches on a busy machine.
  constexpr std::size_t kSize = 16 * MiB;
  constexpr double kFloorMBps = 2;
  const auto limit = std::chrono::milliseconds(static_cast<int>(kSize / kFloorMBps / 1e3));
  peer_ = StartPeer();
  ASSERT_TRUE(peer_);
  test_support::ImpairmentProxy path(peer_->address(), "");
  path.Set(OneWayOf(10ms), OneWayOf(10ms));
  auto conn = quic::Dial(path.udp_address(), peer_->Config(), 5s);
  ASSERT_TRUE(conn) << conn.error().text();
  conn_ = std::move(*conn);
  for (int i = 0; i < 10; ++i) Ask(*conn_, "params");
  path.Set(OneWayOf(50ms), OneWayOf(50ms));
  std::this_thread::sleep_for(500ms);  // what was under way has come back

  auto stream = Open(*conn_);
  ASSERT_TRUE(stream);
  auto upload = std::async(std::launch::async, [&] { return peers::Upload(*stream, 5, kSize); });
  const bool in_time = upload.wait_for(limit) == std::future_status::ready;
  if (!in_time) stream->Abort();
  const auto digest = upload.get();
  ASSERT_TRUE(in_time) << fmt::format(
      "{} MiB took longer than {} ms at a 50 ms round trip: under {} MB/s", kSize / MiB,
      limit.count(), kFloorMBps);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, peers::PatternDigest(5, kSize));
}

TEST_F(Quic, IdleTimeoutOfTheCallersChoiceOnTheWire) {
  peer_ = StartPeer();
  ASSERT_TRUE(peer_);
  auto conn = quic::Dial(peer_->address(), peer_->Config(), 3s,
                         {.max_idle_timeout = 30s, .keep_alive_period = 0s});
  ASSERT_TRUE(conn) << conn.error().text();
  const std::string params = Ask(**conn, "params");
  EXPECT_EQ(params.substr(0, params.find(' ')), "idle=30s");
}

TEST_F(Quic, LargeTransfersBothWaysOnStreamsFromBothSides) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  constexpr int kEach = 4;
  constexpr std::size_t kSize = 6 * MiB;
  std::vector<std::future<void>> transfers;
  for (int i = 0; i < kEach; ++i) {
    transfers.push_back(std::async(std::launch::async, [&, seed = 100u + i] {
      auto stream = Open(*conn_);
      auto digest = peers::Upload(*stream, seed, kSize);
      ASSERT_TRUE(digest) << digest.error().text();
      EXPECT_EQ(*digest, peers::PatternDigest(seed, kSize));
    }));
    transfers.push_back(std::async(std::launch::async, [&, seed = 200u + i] {
      auto stream = Open(*conn_);
      auto digest = peers::Download(*stream, seed, kSize);
      ASSERT_TRUE(digest) << digest.error().text();
      EXPECT_EQ(*digest, peers::PatternDigest(seed, kSize));
    }));
  }
  // The peer opens streams too and checks that each comes back byte for byte.
  std::thread echo = EchoAccepted(*conn_, kEach);
  EXPECT_EQ(Ask(*conn_, fmt::format("open {} {}", kEach, kSize)), "ok");
  echo.join();
  for (auto& transfer : transfers) transfer.get();
}

TEST_F(Quic, PeerMayOpenMoreStreamsThanTheLimitOverTime) {
  // 100 at once: every stream that ends lets the peer open another.
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::thread echo = EchoAccepted(*conn_, 250);
  EXPECT_EQ(Ask(*conn_, "open 250 5000"), "ok");
  echo.join();
}

TEST_F(Quic, OpenWaitsWhileThePeersStreamLimitIsReached) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<std::unique_ptr<base::Stream>> held;
  for (int i = 0; i < 100; ++i) held.push_back(Open(*conn_));
  auto blocked = conn_->OpenStreamSync(300ms);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrorKind::Timeout)) << blocked.error().text();

  // One stream finishing in both directions gives room for one more.
  ASSERT_TRUE(held[0]->Write("echo\nbye"));
  ASSERT_TRUE(held[0]->Close());
  auto back = base::ReadAll(*held[0], 100);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "bye");
  held[0].reset();
  auto opened = conn_->OpenStreamSync(5s);
  EXPECT_TRUE(opened) << opened.error().text();
}

TEST_F(Quic, PeerThatDoesNotReadHoldsBackOurWrites) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto stream = Open(*conn_);
  ASSERT_TRUE(stream->Write("hold\n"));
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    const std::string chunk = peers::PatternBytes(1, 16 * KiB);
    while (stream->Write(chunk)) written += chunk.size();
  });
  // quic-go grants 512 KiB per stream and grants nothing more while its reader sleeps.
  for (int i = 0; i < 100 && written < 480 * KiB; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(written, 480 * KiB);
  EXPECT_LT(written, 512 * KiB);
  // Abort ends the blocked write at once.
  stream->Abort();
  writer.join();
}

TEST_F(Quic, OurReaderThatDoesNotReadHoldsBackThePeer) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto stream = Open(*conn_);
  constexpr std::size_t kSize = 64 * MiB;
  ASSERT_TRUE(stream->Write(fmt::format("source {} 7\n", kSize)));
  // Unread, the stream holds at most its initial window: quic-go can hand over no more.
  const std::size_t produced = SettledValue(*conn_, "produced");
  EXPECT_GE(produced, 400 * KiB);
  EXPECT_LE(produced, 512 * KiB + 64 * KiB);
  auto digest = peers::ReadDigest(*stream);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, peers::PatternDigest(7, kSize));
}

TEST_F(Quic, WindowsGrowWhileTheReaderKeepsUp) {
  // Windows grow when a reader empties them within two round trips; a 10 ms round trip makes
  // that certain on loopback too.
  ASSERT_NO_FATAL_FAILURE(Connect({"-delay", "10ms"}));
  auto stream = Open(*conn_);
  auto digest = peers::Download(*stream, 9, 24 * MiB);
  ASSERT_TRUE(digest) << digest.error().text();
  const std::string windows = Ask(*conn_, "windows");
  std::size_t stream_window = 0;
  std::size_t connection_window = 0;
  ASSERT_EQ(
      std::sscanf(windows.c_str(), "stream=%zu connection=%zu", &stream_window, &connection_window),
      2);
  EXPECT_GT(stream_window, 512 * KiB);
  EXPECT_LE(stream_window, 6 * MiB);
  EXPECT_GT(connection_window, 768 * KiB);
  EXPECT_LE(connection_window, 15 * MiB);
}

TEST_F(Quic, PeerResetsAndStopsStreams) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto reset = Open(*conn_);
  ASSERT_TRUE(reset->Write("reset 100000\n"));
  auto read = peers::ReadDigest(*reset);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text().find("was reset by the peer (error code 0x7)"), std::string::npos)
      << read.error().text();

  auto stopped = Open(*conn_);
  ASSERT_TRUE(stopped->Write("stop\n"));
  const std::string chunk(64 * KiB, 'x');
  base::Status write;
  for (int i = 0; i < 1000 && write; ++i) write = stopped->Write(chunk);
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().text().find("the peer stopped reading stream"), std::string::npos)
      << write.error().text();
}

base::Error ReadFailure(base::Stream& stream) {
  char buffer[4096];
  while (true) {
    auto read = stream.Read(buffer);
    if (!read) return read.error();
  }
}

base::Error WriteFailure(base::Stream& stream) {
  const std::string chunk(64 * KiB, 'x');
  for (int i = 0; i < 1000; ++i) {
    if (auto written = stream.Write(chunk); !written) return written.error();
  }
  return base::Error("every write went through");
}

// Each way a stream fails, on one connection, and the kind a caller tests for it. The last case
// uses up the peer's stream limit.
TEST_F(Quic, StreamFailuresCarryTheirKind) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  struct Case {
    const char* name;
    std::function<base::Error(quic::Connection&)> provoke;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"the peer resets its side",
       [](quic::Connection& conn) {
         auto stream = Open(conn);
         EXPECT_TRUE(stream->Write("reset 100000\n"));
         return ReadFailure(*stream);
       },
       ErrorKind::Reset},
      {"the peer stops reading",
       [](quic::Connection& conn) {
         auto stream = Open(conn);
         EXPECT_TRUE(stream->Write("stop\n"));
         return WriteFailure(*stream);
       },
       ErrorKind::Reset},
      {"read after our abort",
       [](quic::Connection& conn) {
         auto stream = Open(conn);
         stream->Abort();
         return ReadFailure(*stream);
       },
       ErrorKind::Closed},
      {"write after our close",
       [](quic::Connection& conn) {
         auto stream = Open(conn);
         EXPECT_TRUE(stream->Close());
         return WriteFailure(*stream);
       },
       ErrorKind::Closed},
      {"the end of the peer's data",
       [](quic::Connection& conn) {
         auto stream = Open(conn);
         EXPECT_TRUE(stream->Write("echo\nbye"));
         EXPECT_TRUE(stream->Close());
         return ReadFailure(*stream);
       },
       ErrorKind::EndOfStream},
      {"no stream allowed before the deadline",
       [](quic::Connection& conn) {
         std::vector<std::unique_ptr<base::Stream>> held;
         for (int i = 0; i < 200; ++i) {
           auto opened = conn.OpenStreamSync(300ms);
           if (!opened) return opened.error();
           held.push_back(std::move(*opened));
         }
         return base::Error("the peer allows more than 200 streams");
       },
       ErrorKind::Timeout},
  };
  for (const Case& c : cases) {
    const base::Error error = c.provoke(*conn_);
    EXPECT_TRUE(error.Is(c.kind)) << c.name << ": " << error.text();
  }
}

TEST_F(Quic, DroppedStreamsAreResetAndStoppedAndGiveTheirWindowBack) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  {
    auto unfinished = Open(*conn_);
    ASSERT_TRUE(unfinished->Write("watch\npartial"));
    // (A reset that overtakes the command would leave the peer with nothing to watch.)
    ASSERT_TRUE(peer_->process().WaitEvent("watching"));
  }
  auto ended = peer_->process().WaitEvent("stream-end");
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "stream-end canceled code=0");

  {
    // Two unread downloads fill the connection's window (768 KiB) between them: nothing else can
    // come, so the peer says on its own channel when they have.
    auto first = Open(*conn_);
    auto second = Open(*conn_);
    ASSERT_TRUE(first->Write(fmt::format("source {} 1\n", 8 * MiB)));
    ASSERT_TRUE(second->Write(fmt::format("source {} 2\n", 8 * MiB)));
    auto waiter = Open(*conn_);
    ASSERT_TRUE(waiter->Write(fmt::format("produced {}\n", 700 * KiB)));
    ASSERT_TRUE(peer_->process().WaitEvent("produced"));
  }
  for (int i = 0; i < 2; ++i) {
    auto stopped = peer_->process().WaitEvent("source-end");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, "source-end canceled code=0");
  }
  // Had the bytes the dropped streams held stayed counted, this would never get through.
  auto after = Open(*conn_);
  auto digest = peers::Download(*after, 3, 4 * MiB);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, peers::PatternDigest(3, 4 * MiB));
}

TEST_F(Quic, CloseSendsApplicationErrorZeroAndEndsEverythingPending) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto stream = Open(*conn_);
  ASSERT_TRUE(stream->Write("hold\n"));
  std::unique_ptr<DeviceConn> conn = quic::WrapQUIC(std::move(conn_));
  auto accept = std::async(std::launch::async, [&] { return conn->AcceptStream(); });
  auto read = std::async(std::launch::async, [&] {
    char buffer[16];
    return stream->Read(buffer);
  });
  ASSERT_EQ(accept.wait_for(100ms), std::future_status::timeout);

  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(conn->Done().Fired());
  auto accepted = accept.get();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(ErrorKind::Closed)) << accepted.error().text();
  EXPECT_FALSE(read.get());
  EXPECT_FALSE(stream->Write("more"));
  EXPECT_FALSE(conn->OpenStreamSync(1s));
  EXPECT_FALSE(conn->AcceptStream());
  EXPECT_TRUE(conn->Close());  // again: nothing left to do

  auto closed = peer_->process().WaitEvent("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, "closed application remote=true code=0x0 reason=\"\"");
}

TEST_F(Quic, PeerCloseEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto accept = std::async(std::launch::async, [&] { return conn_->AcceptStream(); });
  auto stream = Open(*conn_);
  ASSERT_TRUE(stream->Write("close 42 going away\n"));
  ASSERT_TRUE(conn_->Done().WaitFor(10s));
  EXPECT_EQ(conn_->EndReason().text(),
            "the peer closed the connection (application error 0x2a: going away)");
  auto accepted = accept.get();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text(),
            "quic: the peer closed the connection (application error 0x2a: going away)");
}

TEST_F(Quic, IdleTimeoutWhenThePeerFallsSilent) {
  ASSERT_NO_FATAL_FAILURE(Connect({"-keepalive", "0", "-idle", "30s"}));
  auto stream = Open(*conn_);
  const auto silent_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(stream->Write("silence\n"));
  // Our keep-alive keeps going out, but nothing comes back: 15 s after the peer's last packet the
  // connection is over, without a word to the peer. Our own keep-alives do not put that off (RFC
  // 9000 lets the first one restart the idle timer, which made it 20 s).
  ASSERT_TRUE(conn_->Done().WaitFor(30s));
  const auto silent_for = std::chrono::steady_clock::now() - silent_from;
  EXPECT_TRUE(conn_->EndReason().Is(ErrorKind::Timeout));
  EXPECT_EQ(conn_->EndReason().text(), "timeout: no recent network activity");
  EXPECT_GE(silent_for, 14s);
  EXPECT_LT(silent_for, 18s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(silent_for).count() << " ms";
}

// A stream the peer resets, or whose connection ends, is given up: whoever works for it learns so
// without reading or writing.
TEST_F(Quic, AResetOrTheConnectionsEndGivesTheStreamUp) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto reset = Open(*conn_);
  auto held = Open(*conn_);
  base::Signal reset_seen, held_seen;
  const std::stop_callback on_reset(reset->GivenUp(), [&] { reset_seen.Fire(); });
  const std::stop_callback on_held(held->GivenUp(), [&] { held_seen.Fire(); });
  ASSERT_TRUE(held->Write("hold\n"));
  ASSERT_TRUE(reset->Write("reset 1000\n"));
  EXPECT_TRUE(reset_seen.WaitFor(10s));
  EXPECT_FALSE(held_seen.Fired());
  auto closing = Open(*conn_);
  ASSERT_TRUE(closing->Write("close 0 done\n"));
  EXPECT_TRUE(held_seen.WaitFor(10s));
}

TEST_F(Quic, KeepAliveHoldsAQuietConnectionOpenPastTheIdleTime) {
  // The peer sends nothing of its own accord; only our keep-alive keeps the connection.
  ASSERT_NO_FATAL_FAILURE(Connect({"-keepalive", "0", "-idle", "30s"}));
  EXPECT_FALSE(conn_->Done().WaitFor(20s)) << conn_->EndReason().text();
  auto stream = Open(*conn_);
  auto answer = peers::Ask(*stream, "echo\nstill here");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "still here");
}

TEST_F(Quic, HandshakesThatMustFail) {
  const auto& pki = testing::QuicPki::Get();
  const velto::testing::TestCA stranger_ca("stranger CA");
  const auto stranger = stranger_ca.Issue(velto::testing::CertSpec::Client("stranger"));
  peer_ = StartPeer();
  ASSERT_TRUE(peer_);
  struct Case {
    const char* name;
    std::function<void(tls::ClientConfig&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"relay from a CA we do not trust",
       [&](auto& c) { c.credentials = Credentials(&pki.device, stranger_ca.cert_pem()); },
       "tls: the server's certificate was refused: "},
      {"relay certificate for another name", [](auto& c) { c.server_name = "other.test"; },
       "tls: the server's certificate was refused: "},
      {"no client certificate",
       [&](auto& c) { c.credentials = Credentials(nullptr, pki.relay_ca.cert_pem()); },
       "tls: the server refused the handshake: "},
      {"client certificate from a CA the relay does not know",
       [&](auto& c) { c.credentials = Credentials(&stranger, pki.relay_ca.cert_pem()); },
       "tls: the server refused the handshake: "},
      {"another application protocol", [](auto& c) { c.alpn = "velto/ssh"; },
       "tls: the server refused the handshake: "},
  };
  for (const Case& c : cases) {
    tls::ClientConfig config = peer_->Config();
    c.change(config);
    auto conn = quic::Dial(peer_->address(), config, 3s);
    ASSERT_FALSE(conn) << c.name;
    const std::string expected = "quic dial " + peer_->address() + ": " + c.error;
    EXPECT_TRUE(conn.error().text().starts_with(expected)) << c.name << ": " << conn.error().text();
    EXPECT_TRUE(conn.error().Is(ErrorKind::TLSRefused)) << c.name << ": " << conn.error().text();
  }
  // The relay's own certificate as the only trusted one is enough (pinning).
  tls::ClientConfig pinned = peer_->Config();
  pinned.credentials = Credentials(&pki.device, pki.relay.cert_pem);
  auto conn = quic::Dial(peer_->address(), pinned, 3s);
  EXPECT_TRUE(conn) << conn.error().text();
}

TEST_F(Quic, DialGivesUpAfterItsTimeLimitWhenNothingAnswers) {
  auto swallower = platform::UdpSocket::Listen("127.0.0.1", 0);
  ASSERT_TRUE(swallower);
  const std::string address = "127.0.0.1:" + std::to_string((*swallower)->local().Port());
  peer_ = StartPeer();  // only for the client settings
  ASSERT_TRUE(peer_);
  const auto start = std::chrono::steady_clock::now();
  auto conn = quic::Dial(address, peer_->Config(), 3s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrorKind::Timeout));
  EXPECT_EQ(conn.error().text(), "quic dial " + address + ": timeout: no handshake within 3s");
  EXPECT_GE(elapsed, 2900ms);
  EXPECT_LT(elapsed, 4500ms);
}

TEST_F(Quic, DialToAClosedPortSaysSo) {
  std::string address;
  {
    auto gone = platform::UdpSocket::Listen("127.0.0.1", 0);
    ASSERT_TRUE(gone);
    address = "127.0.0.1:" + std::to_string((*gone)->local().Port());
  }
  peer_ = StartPeer();
  ASSERT_TRUE(peer_);
  auto conn = quic::Dial(address, peer_->Config(), 3s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrorKind::Refused)) << conn.error().text();
  EXPECT_TRUE(conn.error().text().starts_with("quic dial " + address + ": "))
      << conn.error().text();
}

}  // namespace
}  // namespace velto::transport
