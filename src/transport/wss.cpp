#include "transport/wss.h"

#include <optional>
#include <system_error>
#include <thread>

#include "base/host_port.h"
#include "base/sync.h"
#include "base/text.h"
#include "env/variables.h"
#include "platform/net.h"
#include "tls/tls_stream.h"
#include "transport/websocket.h"

namespace velto::transport {

using base::Fail;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAgentSubprotocol = "velto/1";
constexpr std::string_view kSSHSubprotocol = "velto/ssh";

// The TCP connection under the TLS and WebSocket layers, shared with the dial's watchdog so that
// it can abort the connection whichever layer holds it, or has just dropped it.
class SharedStream final : public base::Stream {
 public:
  explicit SharedStream(std::shared_ptr<base::Stream> stream) : stream_(std::move(stream)) {}
  Result<std::size_t> Read(std::span<char> buffer) override { return stream_->Read(buffer); }
  base::Status Write(std::string_view data) override { return stream_->Write(data); }
  base::Status Close() override { return stream_->Close(); }
  void Abort() override { stream_->Abort(); }

 private:
  std::shared_ptr<base::Stream> stream_;
};

// Aborts the connection when the dial is not done by the deadline or is asked to stop: neither the
// TLS handshake nor the WebSocket handshake has a time limit of its own, and a peer that accepts
// the connection and then says nothing would hold the caller for ever.
class DialWatchdog {
 public:
  explicit DialWatchdog(std::shared_ptr<base::Stream> conn) : conn_(std::move(conn)) {}
  DialWatchdog(const DialWatchdog&) = delete;
  DialWatchdog& operator=(const DialWatchdog&) = delete;

  base::Status Start(Clock::time_point deadline, std::stop_token dial_stop) {
    try {
      thread_ = std::jthread([this, deadline, dial_stop = std::move(dial_stop)](
                                 std::stop_token ended) { Watch(deadline, dial_stop, ended); });
    } catch (const std::system_error& e) {
      return base::Failf("no thread to keep the dial's time limit: {}", e.what());
    }
    return base::Ok();
  }

  // Ends the watch; true if the deadline or the stop request came first (the connection is
  // aborted then).
  bool Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();  // before expired_ is read
    return expired_;
  }

 private:
  void Watch(Clock::time_point deadline, const std::stop_token& dial_stop,
             const std::stop_token& ended) {
    // Sleeps until the deadline, the dial's stop request or the end of the watch, whichever is
    // first.
    std::stop_source either;
    const std::stop_callback on_dial_stop(dial_stop, [&] { either.request_stop(); });
    const std::stop_callback on_end(ended, [&] { either.request_stop(); });
    (void)base::SleepFor(either.get_token(), deadline - Clock::now());
    if (ended.stop_requested()) return;
    expired_ = true;
    conn_->Abort();  // wakes the read or write the dial is blocked in
  }

  const std::shared_ptr<base::Stream> conn_;
  bool expired_ = false;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

base::Error NoAnswer(std::chrono::milliseconds timeout, std::string_view stage) {
  return base::Error(fmt::format("no answer within {} ({})", base::FormatDuration(timeout), stage),
                     base::ErrorKind::Timeout);
}

// Why the watchdog cut the dial short.
base::Error CutShort(const WssDialOptions& options, std::string_view stage) {
  if (options.stop.stop_requested())
    return base::Error(fmt::format("stopped ({})", stage), base::ErrorKind::Closed);
  return NoAnswer(options.timeout, stage);
}

// The relay's host without its port, split by the same rules as the relay's own tools; the whole
// address when it does not split.
std::string RelayHost(std::string_view relay_addr) {
  const auto split = base::SplitHostPort(relay_addr);
  return std::string(split && !split->host.empty() ? split->host : relay_addr);
}

// TCP, TLS and the WebSocket handshake, all within options.timeout. Whatever fails or runs out of
// time, every layer built so far is gone when this returns.
Result<std::unique_ptr<base::Stream>> OpenWebSocket(std::string_view url,
                                                    const tls::ClientConfig& config,
                                                    std::string_view subprotocol,
                                                    const WssDialOptions& options) {
  auto parsed = ParseWebSocketUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->secure) return Fail("the relay is reached over wss:// only");
  if (options.timeout <= std::chrono::milliseconds::zero())
    return Fail("the dial's time limit must be positive");
  const Clock::time_point deadline = Clock::now() + options.timeout;
  const std::string tcp_address = options.proxy ? options.proxy->Address() : parsed->DialAddress();
  auto tcp = platform::DialTcp(tcp_address, options.timeout);
  if (!tcp) {
    const std::string what = options.proxy ? "proxy " + tcp_address : tcp_address;
    if (tcp.error().Is(base::ErrorKind::Timeout)) {
      return std::unexpected(NoAnswer(options.timeout, "TCP connect to " + what));
    }
    if (options.proxy) return base::Wrap("proxy: ", tcp.error());
    return std::unexpected(tcp.error());
  }
  const std::shared_ptr<base::Stream> conn = std::move(*tcp);
  DialWatchdog watchdog(conn);
  if (auto started = watchdog.Start(deadline, options.stop); !started)
    return std::unexpected(started.error());
  if (options.proxy) {
    if (auto tunnel = OpenProxyTunnel(*conn, *options.proxy, parsed->DialAddress()); !tunnel) {
      if (watchdog.Stop())
        return std::unexpected(CutShort(options, "tunnel through proxy " + tcp_address));
      return std::unexpected(tunnel.error());
    }
  }
  tls::ClientConfig tls_config = config;
  if (tls_config.server_name.empty()) tls_config.server_name = parsed->host;
  auto tls = tls::TlsStream::Connect(std::make_unique<SharedStream>(conn), tls_config);
  if (!tls) {
    if (watchdog.Stop()) return std::unexpected(CutShort(options, "TLS handshake"));
    return std::unexpected(tls.error());
  }
  auto ws = WebSocketStream::Handshake(std::move(*tls), *parsed, subprotocol);
  // Also when the handshake made it: a connection the watchdog has aborted is of no use.
  if (watchdog.Stop()) return std::unexpected(CutShort(options, "WebSocket upgrade"));
  if (!ws) return std::unexpected(ws.error());
  return std::unique_ptr<base::Stream>(std::move(*ws));
}

Result<std::unique_ptr<DeviceConn>> Dial(std::string_view url, const tls::ClientConfig& config,
                                         std::string_view subprotocol,
                                         const WssDialOptions& options) {
  auto ws = OpenWebSocket(url, config, subprotocol, options);
  if (!ws) return base::Wrap(fmt::format("wss dial {}: ", url), ws.error());
  auto session = yamux::Session::Start(std::move(*ws), yamux::Role::Client, yamuxClientConfig());
  if (!session) return base::Wrap("yamux client: ", session.error());
  return std::make_unique<yamuxConn>(std::move(*session));
}

}  // namespace

yamux::Config yamuxClientConfig() {
  using std::chrono::seconds;
  yamux::Config config;
  config.accept_backlog = 256;
  // The streams served at once (the stream limit the relay has over QUIC) and those waiting in the
  // backlog for one of them to end: a burst beyond the limit is served late, not refused.
  config.max_inbound_streams = kMaxIncomingStreams + config.accept_backlog;
  config.keep_alive = true;
  config.keep_alive_interval = seconds(30);
  config.write_timeout = seconds(10);
  config.max_stream_window = 256 * 1024;
  config.stream_open_timeout = seconds(75);
  config.stream_close_timeout = seconds(300);
  return config;
}

Result<std::unique_ptr<DeviceConn>> DialWSS(std::string_view url, const tls::ClientConfig& config,
                                            const WssDialOptions& options) {
  return Dial(url, config, kAgentSubprotocol, options);
}

Result<std::unique_ptr<DeviceConn>> DialWSSForSSH(std::string_view url,
                                                  const tls::ClientConfig& config,
                                                  const WssDialOptions& options) {
  return Dial(url, config, kSSHSubprotocol, options);
}

std::string relayAddrToWSSURL(std::string_view relay_addr) {
  if (std::string url = env::RelayWssUrl(); !url.empty()) return url;
  return "wss://" + RelayHost(relay_addr) + ":7444/ws/agent";
}

std::string relayAddrToWSSSSHURL(std::string_view relay_addr) {
  if (std::string url = env::RelayWssUrl(); !url.empty()) {
    if (url.ends_with("/agent")) url.resize(url.size() - std::string_view("/agent").size());
    return url + "/ssh";
  }
  return "wss://" + RelayHost(relay_addr) + ":7444/ws/ssh";
}

}  // namespace velto::transport
