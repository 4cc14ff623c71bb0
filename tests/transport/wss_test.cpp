// DialWSS and DialWSSForSSH against the Go peer's WSS endpoint (crypto/tls, gorilla/websocket,
// hashicorp/yamux), and the WSS address rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/net.h"
#include "support/scoped_env.h"
#include "transport/peers/pattern.h"
#include "transport/peers/peer_process.h"
#include "transport/peers/stream_commands.h"
#include "transport/wss.h"
#include "transport/wss_fixture.h"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using DialFunction = std::function<base::Result<std::unique_ptr<DeviceConn>>(
    std::string_view, const tls::ClientConfig&)>;

// Upper limit for each wait to open a stream in these tests.
constexpr auto kOpenLimit = 10s;

using testing::WssClientSetup;
using testing::WssPeer;

// Records a failed start and returns null, as a function with a return value cannot use ASSERT.
// The flags go to the peer after the certificate arguments.
std::unique_ptr<WssPeer> StartPeer(const std::vector<std::string>& flags = {}) {
  auto peer = WssPeer::Start(flags);
  EXPECT_TRUE(peer) << peer.error().text();
  return peer ? std::move(*peer) : nullptr;
}

// Dials the agent endpoint with the default client: device certificate, relay CA and the standard
// time limit.
std::unique_ptr<DeviceConn> MustDial(WssPeer& peer) {
  auto conn = DialWSS(peer.Url("/ws/agent"), WssPeer::Config());
  EXPECT_TRUE(conn) << conn.error().text();
  return conn ? std::move(*conn) : nullptr;
}

// The path and subprotocol are used twice, to make the dial and to build the line the peer must
// report. The name becomes part of the test's name, so it may hold only letters and digits.
struct EndpointCase {
  std::string name;
  DialFunction dial;
  std::string path;
  std::string subprotocol;
  friend void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.path; }
};

class WssEndpoint : public ::testing::TestWithParam<EndpointCase> {};

// What the relay sees: our subprotocol, our certificate, the URL's host as SNI, no ALPN, TLS 1.3.
TEST_P(WssEndpoint, ConnectsWithTheWssTlsSettingsAndCarriesStreams) {
  auto peer = StartPeer();
  auto conn = GetParam().dial(peer->Url(GetParam().path), WssPeer::Config());
  ASSERT_TRUE(conn) << conn.error().text();
  auto connected = peer->process().WaitEvent("connected");
  ASSERT_TRUE(connected) << connected.error().text();
  // Comparing the whole line also catches a field that should be empty, such as alpn. The
  // "localhost" in sni can come only from the URL, because Config leaves server_name empty.
  EXPECT_EQ(
      *connected,
      fmt::format("connected {} subprotocol={} client=device-1 sni=localhost alpn= version=TLS1.3",
                  GetParam().path, GetParam().subprotocol));
  auto stream = (*conn)->OpenStreamSync(kOpenLimit);
  ASSERT_TRUE(stream) << stream.error().text();
  // Upload returns the digest the peer answers with, so equality with the local one shows that the
  // 300000 bytes arrived unchanged.
  auto digest = peers::Upload(**stream, 1, 300000);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, peers::PatternDigest(1, 300000));
}

// DialWSS also takes options with a default, and default arguments are lost when a function is
// stored by pointer. This wrapper fixes the two-argument shape that DialFunction needs.
base::Result<std::unique_ptr<DeviceConn>> DialAgent(std::string_view url,
                                                    const tls::ClientConfig& config) {
  return DialWSS(url, config);
}

base::Result<std::unique_ptr<DeviceConn>> DialSsh(std::string_view url,
                                                  const tls::ClientConfig& config) {
  return DialWSSForSSH(url, config);
}

INSTANTIATE_TEST_SUITE_P(Dials, WssEndpoint,
                         ::testing::Values(EndpointCase{"Agent", DialAgent, "/ws/agent", "velto/1"},
                                           EndpointCase{"Ssh", DialSsh, "/ws/ssh", "velto/ssh"}),
                         [](const auto& info) { return info.param.name; });

// One refusal: the peer's extra flags, the client's settings and the host in the URL are varied,
// and error is the part of the message that tells the cases apart.
struct RefusalCase {
  std::string name;
  std::vector<std::string> peer_flags;
  WssClientSetup client;
  std::string host;
  std::string error;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class WssRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Whichever side refuses, the error must name the full URL in front, keep the TLS library's reason
// and be of the TLSRefused kind.
TEST_P(WssRefusal, FailsAsAWssDialError) {
  auto peer = StartPeer(GetParam().peer_flags);
  const std::string url = peer->Url("/ws/agent", GetParam().host);
  auto conn = DialWSS(url, WssPeer::Config(GetParam().client));
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().text(), StartsWith("wss dial " + url + ": "));
  EXPECT_THAT(conn.error().text(), HasSubstr(GetParam().error));
  EXPECT_TRUE(conn.error().Is(base::ErrorKind::TLSRefused)) << conn.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, WssRefusal,
    ::testing::Values(RefusalCase{"UnknownCA",
                                  {},
                                  {.trust_stranger = true},
                                  "localhost",
                                  "certificate verification: The certificate is NOT trusted. The "
                                  "certificate issuer is unknown."},
                      RefusalCase{"WrongHostName",
                                  {},
                                  {},
                                  "127.0.0.1",
                                  "The name in the certificate does not match the expected."},
                      RefusalCase{"Tls12OnlyPeer",
                                  {"-tls12"},
                                  {},
                                  "localhost",
                                  "A TLS fatal alert has been received: Error in protocol version"},
                      RefusalCase{"NoClientCertificate",
                                  {},
                                  {.with_certificate = false},
                                  "localhost",
                                  "A TLS fatal alert has been received: Certificate is bad"}),
    [](const auto& info) { return info.param.name; });

// This dial fails at the TCP step, before any TLS, so the kind is Refused and not TLSRefused,
// while the "wss dial" prefix stays the same.
TEST(Wss, UnreachableRelayIsAWssDialError) {
  auto conn = DialWSS("wss://127.0.0.1:1/ws/agent", WssPeer::Config());
  ASSERT_FALSE(conn);
  EXPECT_EQ(
      conn.error().text(),
      "wss dial wss://127.0.0.1:1/ws/agent: dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_TRUE(conn.error().Is(base::ErrorKind::Refused));
}

// ---- the dial's time limit ----

static_assert(kWssDialTimeout >= std::chrono::seconds(10) &&
              kWssDialTimeout <= std::chrono::seconds(30));

TEST(Wss, DialTimeLimitDefaultsToTheNamedConstant) {
  EXPECT_EQ(WssDialOptions{}.timeout, kWssDialTimeout);
}

// A server that lets the dial get only so far, and tells when our side has let go of the
// connection.
class StallingServer {
 public:
  // Servers are destroyed through this base. The destructor also has to end whatever the server
  // has open, because the deadline test relies on it to free a dial that hangs.
  virtual ~StallingServer() = default;
  virtual std::string Url() const = 0;
  // True once the client's connection is gone (closed by the client) within timeout.
  virtual bool ClientGone(std::chrono::milliseconds timeout) = 0;
};

// Accepts one TCP connection and never says a word; reads what comes until the client closes.
class SilentTcpServer final : public StallingServer {
 public:
  // The listener is ready before the constructor returns, so Url can be called at once. The thread
  // starts last because it uses the listener, the connection and the promise.
  SilentTcpServer() {
    auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(listener) << listener.error().text();
    listener_ = std::move(*listener);
    gone_ = gone_promise_.get_future();
    thread_ = std::thread([this] {
      auto accepted = listener_->Accept();
      // Accept fails when the listener is closed with no client. The promise then stays unset and
      // ClientGone goes on reporting false.
      if (!accepted) return;
      {
        // The lock covers only the handover of the pointer to the destructor. The reads below run
        // without it, as holding it there would keep the destructor from aborting the connection.
        std::lock_guard lock(mu_);
        conn_ = std::move(*accepted);
      }
      char buffer[4096];
      // Takes in and drops the client's bytes until a read fails, which is how the client's close
      // shows up here.
      while (conn_->Read(buffer)) {
      }
      gone_promise_.set_value();
    });
  }
  // The thread can be blocked on the listener or on the connection, so both are shut before the
  // join.
  ~SilentTcpServer() override {
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->Abort();
    }
    thread_.join();
  }
  // Port 0 lets the system pick a free port, so the real one is asked from the listener.
  std::string Url() const override {
    return fmt::format("wss://localhost:{}/ws/agent", listener_->port());
  }
  // Waiting does not use up the future, so this may be called more than once.
  bool ClientGone(std::chrono::milliseconds timeout) override {
    return gone_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::unique_ptr<platform::TcpListener> listener_;
  // Guards conn_, which the thread sets and the destructor reads.
  std::mutex mu_;
  std::unique_ptr<platform::TcpStream> conn_;
  std::promise<void> gone_promise_;
  std::future<void> gone_;
  std::thread thread_;
};

// The Go peer: TLS completes, the upgrade request is read and never answered.
class SilentUpgradeServer final : public StallingServer {
 public:
  SilentUpgradeServer() : peer_(StartPeer({"-stall-upgrade"})) {}
  std::string Url() const override { return peer_->Url("/ws/agent"); }
  // WaitEvent gets no time limit here, so the waits run in a task and wait_for sets the bound.
  // Both events must come, the stalled upgrade first. get() is called only once the task is ready,
  // so it does not block. The future is a member because the destructor of one from std::async
  // waits for its task, which would defeat the timeout if it were local.
  bool ClientGone(std::chrono::milliseconds timeout) override {
    events_ = std::async(std::launch::async, [this] {
      return peer_->process().WaitEvent("upgrade-stalled") &&
             peer_->process().WaitEvent("client-gone");
    });
    return events_.wait_for(timeout) == std::future_status::ready && events_.get();
  }

 private:
  std::future<bool>
      events_;  // before peer_: the peer goes first, which ends a wait still under way
  std::unique_ptr<WssPeer> peer_;
};

// Holds a factory instead of a server, so each server starts only inside its own test.
struct StallCase {
  std::string name;
  std::function<std::unique_ptr<StallingServer>()> start;
  std::string stage;  // where the dial was when the time ran out
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class WssDialDeadline : public ::testing::TestWithParam<StallCase> {};

// The dial runs in a task so that one that ignores its limit is noticed after 10 s. The test then
// checks three things: the error names the stage reached, the time taken fits the limit, and the
// server sees the connection go.
TEST_P(WssDialDeadline, EndsASilentDialAndLetsGoOfTheConnection) {
  auto server = GetParam().start();
  const std::string url = server->Url();
  constexpr auto kLimit = 300ms;
  // Taken before the dial starts, so the measured time cannot come out shorter than the dial's own
  // wait.
  const auto started = std::chrono::steady_clock::now();
  auto dial = std::async(std::launch::async, [&] {
    return DialWSS(url, WssPeer::Config(), WssDialOptions{.timeout = kLimit});
  });
  if (dial.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the dial still waits";
    // On return the future's destructor waits for the dial, so the server has to go first or the
    // test would hang here.
    server.reset();  // ends it from the server's side
    return;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  auto conn = dial.get();
  ASSERT_FALSE(conn) << "the dial succeeded";
  EXPECT_EQ(conn.error().text(),
            fmt::format("wss dial {}: no answer within 300ms ({})", url, GetParam().stage));
  EXPECT_TRUE(conn.error().Is(base::ErrorKind::Timeout));
  // The lower bound catches a dial that gives up early. The upper one leaves 4.7 s of slack over
  // the 300 ms limit for a busy machine.
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(server->ClientGone(5s)) << "the dial left its connection open";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, WssDialDeadline,
    ::testing::Values(StallCase{"TcpPeerThatNeverSpeaks",
                                [] { return std::make_unique<SilentTcpServer>(); },
                                "TLS handshake"},
                      StallCase{"TlsPeerThatNeverAnswersTheUpgrade",
                                [] { return std::make_unique<SilentUpgradeServer>(); },
                                "WebSocket upgrade"}),
    [](const auto& info) { return info.param.name; });

// Half the streams upload, half download, while the relay side opens streams of its own.
TEST(Wss, LargeTransfersBothWaysOnManyStreamsArriveExactly) {
  auto peer = StartPeer();
  auto conn = MustDial(*peer);
  // Eight streams of 8 MiB go each way, 64 MiB per direction, with the relay's own streams on top.
  constexpr int kStreams = 16;
  constexpr std::size_t kBytes = 8 << 20;
  constexpr int kRelayStreams = 8;
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes only its own slot and no lock is needed.
  std::vector<std::string> answers(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      auto stream = conn->OpenStreamSync(kOpenLimit);
      ASSERT_TRUE(stream) << stream.error().text();
      // Each stream has its own seed, so bytes that ended up on the wrong stream would change the
      // digest. The check at the end derives the same seeds, 100 to 115.
      const auto seed = static_cast<std::uint64_t>(100 + i);
      auto answer = i % 2 == 0 ? peers::Upload(**stream, seed, kBytes)
                               : peers::Download(**stream, seed, kBytes);
      // A failed transfer leaves its error text in the slot, and the digest comparison then prints
      // it.
      answers[static_cast<std::size_t>(i)] = answer ? *answer : answer.error().text();
    });
  }
  for (int i = 0; i < kRelayStreams; ++i) {
    // Each thread takes one stream, whichever comes next, so there must be as many threads as
    // streams the relay is asked to open; a spare one would hold up the join.
    threads.emplace_back([&] {
      auto accepted = conn->AcceptStream();
      ASSERT_TRUE(accepted) << accepted.error().text();
      EXPECT_TRUE(peers::EchoBack(**accepted));
    });
  }
  auto control = conn->OpenStreamSync(kOpenLimit);
  ASSERT_TRUE(control);
  // Sends "open 8 2097152". The accepting threads are already started, so the relay's streams can
  // be echoed while this call waits for its reply.
  auto opened = peers::Ask(**control, fmt::format("open {} {}", kRelayStreams, 2 << 20));
  // The slots in answers may be read only once the threads that fill them are done.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "ok");
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(answers[static_cast<std::size_t>(i)],
              peers::PatternDigest(static_cast<std::uint64_t>(100 + i), kBytes));
  }
}

// After Close everything on the connection must fail: the pending accept, writes on a stream
// opened earlier and new opens. The peer's event confirms that it saw close code 1000 and not just
// a lost connection.
TEST(Wss, CloseEndsTheConnectionWithNormalClosure) {
  auto peer = StartPeer();
  auto conn = MustDial(*peer);
  auto stream = conn->OpenStreamSync(kOpenLimit);
  ASSERT_TRUE(stream);
  // Once the relay has answered on it, the stream has left its accept queue; a stream still
  // queued there when the session ends makes its accept loop report a generic shutdown instead.
  ASSERT_TRUE(peers::Ask(**stream, "pings"));
  // Runs alongside Close, so the accept may be waiting already or start just after. It must fail
  // either way, or the join below would not return.
  std::thread acceptor([&] { EXPECT_FALSE(conn->AcceptStream()); });
  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(conn->Done().Fired());
  acceptor.join();
  EXPECT_FALSE((*stream)->Write("x"));
  EXPECT_FALSE(conn->OpenStreamSync(kOpenLimit));
  auto ended = peer->process().WaitEvent("session-closed");
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(*ended, "session-closed websocket: close 1000 (normal)");
}

// The command goes over an ordinary stream and makes the peer end the session. Our side never
// calls Close, so Done must fire from the remote end alone.
TEST(Wss, DoneFiresWhenTheRelayEndsTheSession) {
  auto peer = StartPeer();
  auto conn = MustDial(*peer);
  auto stream = conn->OpenStreamSync(kOpenLimit);
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->Write("close-session\n"));
  conn->Done().Wait();
  EXPECT_FALSE(conn->AcceptStream());
}

struct AddressCase {
  std::string relay_addr;
  std::string override_url;  // VELTO_RELAY_WSS_URL; empty: unset
  std::string agent_url;
  std::string ssh_url;
  friend void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << c.relay_addr << (c.override_url.empty() ? "" : " with " + c.override_url);
  }
};

class WssAddress : public ::testing::TestWithParam<AddressCase> {};

// The variable is set before both conversions, as one override decides the agent URL and the ssh
// URL alike.
TEST_P(WssAddress, FollowsTheRelayAddressUnlessOverridden) {
  test_support::ScopedEnv env("VELTO_RELAY_WSS_URL", GetParam().override_url);
  EXPECT_EQ(relayAddrToWSSURL(GetParam().relay_addr), GetParam().agent_url);
  EXPECT_EQ(relayAddrToWSSSSHURL(GetParam().relay_addr), GetParam().ssh_url);
}

// A port is replaced by 7444, and an absent or empty one gets it too. "[::1]:7443" loses its
// brackets, giving the "::1:7444" form that ParseWebSocketUrl also accepts. ":7443" and "a:b:c"
// are kept whole with the port appended. An override is used as it stands for the agent. For ssh,
// "/ws/agent" turns into "/ws/ssh", while "/custom" gets "/ssh" added.
INSTANTIATE_TEST_SUITE_P(
    Addresses, WssAddress,
    ::testing::Values(
        AddressCase{"relay.example:7443", "", "wss://relay.example:7444/ws/agent",
                    "wss://relay.example:7444/ws/ssh"},
        AddressCase{"relay.example", "", "wss://relay.example:7444/ws/agent",
                    "wss://relay.example:7444/ws/ssh"},
        AddressCase{"[::1]:7443", "", "wss://::1:7444/ws/agent", "wss://::1:7444/ws/ssh"},
        AddressCase{"relay.example:", "", "wss://relay.example:7444/ws/agent",
                    "wss://relay.example:7444/ws/ssh"},
        AddressCase{":7443", "", "wss://:7443:7444/ws/agent", "wss://:7443:7444/ws/ssh"},
        AddressCase{"a:b:c", "", "wss://a:b:c:7444/ws/agent", "wss://a:b:c:7444/ws/ssh"},
        AddressCase{"relay.example:7443", "wss://edge.example/ws/agent",
                    "wss://edge.example/ws/agent", "wss://edge.example/ws/ssh"},
        AddressCase{"ignored:1", "wss://edge.example:9/custom", "wss://edge.example:9/custom",
                    "wss://edge.example:9/custom/ssh"}));

}  // namespace
}  // namespace velto::transport
