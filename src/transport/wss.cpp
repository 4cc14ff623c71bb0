#include "transport/wss.h"

#include <optional>

#include "platform/environment.h"
#include "platform/net.h"
#include "tls/tls_stream.h"
#include "transport/websocket.h"

namespace velto::transport {

using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kAgentSubprotocol = "velto/1";
constexpr std::string_view kSSHSubprotocol = "velto/ssh";
constexpr std::string_view kWSSURLVariable = "VELTO_RELAY_WSS_URL";
// The dial has no time limit of its own; the system's TCP connect time-out still ends it.
constexpr std::chrono::milliseconds kNoDialLimit = std::chrono::hours(24);

// The host part of host:port, split by the same rules as the relay's own tools (any port text,
// brackets only around the whole host); nothing when the address does not split.
std::optional<std::string_view> HostOf(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t brackets_end = 0;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = address.substr(1, close - 1);
    brackets_end = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (address.find('[', brackets_end == 0 ? 0 : 1) != std::string_view::npos ||
      address.find(']', brackets_end) != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

std::string RelayHost(std::string_view relay_addr) {
  const auto host = HostOf(relay_addr);
  return std::string(host && !host->empty() ? *host : relay_addr);
}

std::string WSSURLOverride() {
  return platform::GetEnvironment(kWSSURLVariable).value_or("");
}

Result<std::unique_ptr<base::Stream>> OpenWebSocket(std::string_view url, const tls::ClientConfig& config,
                                                    std::string_view subprotocol) {
  auto parsed = ParseWebSocketUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->secure) return Fail("the relay is reached over wss:// only");
  auto tcp = platform::DialTcp(parsed->DialAddress(), kNoDialLimit);
  if (!tcp) return std::unexpected(tcp.error());
  tls::ClientConfig tls_config = config;
  if (tls_config.server_name.empty()) tls_config.server_name = parsed->host;
  auto tls = tls::TlsStream::Connect(std::move(*tcp), tls_config);
  if (!tls) return std::unexpected(tls.error());
  auto ws = WebSocketStream::Handshake(std::move(*tls), *parsed, subprotocol);
  if (!ws) return std::unexpected(ws.error());
  return std::unique_ptr<base::Stream>(std::move(*ws));
}

Result<std::unique_ptr<DeviceConn>> Dial(std::string_view url, const tls::ClientConfig& config,
                                         std::string_view subprotocol) {
  auto ws = OpenWebSocket(url, config, subprotocol);
  if (!ws) return base::Wrap(fmt::format("wss dial {}: ", url), ws.error());
  auto session = YamuxSession::Start(std::move(*ws), YamuxRole::Client, yamuxClientConfig());
  if (!session) return base::Wrap("yamux client: ", session.error());
  return std::make_unique<yamuxConn>(std::move(*session));
}

}  // namespace

YamuxConfig yamuxClientConfig() {
  using std::chrono::seconds;
  YamuxConfig config;
  config.accept_backlog = 256;
  config.keep_alive = true;
  config.keep_alive_interval = seconds(30);
  config.write_timeout = seconds(10);
  config.max_stream_window = 256 * 1024;
  config.stream_open_timeout = seconds(75);
  config.stream_close_timeout = seconds(300);
  return config;
}

Result<std::unique_ptr<DeviceConn>> DialWSS(std::string_view url, const tls::ClientConfig& config) {
  return Dial(url, config, kAgentSubprotocol);
}

Result<std::unique_ptr<DeviceConn>> DialWSSForSSH(std::string_view url, const tls::ClientConfig& config) {
  return Dial(url, config, kSSHSubprotocol);
}

std::string relayAddrToWSSURL(std::string_view relay_addr) {
  if (std::string url = WSSURLOverride(); !url.empty()) return url;
  return "wss://" + RelayHost(relay_addr) + ":7444/ws/agent";
}

std::string relayAddrToWSSSSHURL(std::string_view relay_addr) {
  if (std::string url = WSSURLOverride(); !url.empty()) {
    if (url.ends_with("/agent")) url.resize(url.size() - std::string_view("/agent").size());
    return url + "/ssh";
  }
  return "wss://" + RelayHost(relay_addr) + ":7444/ws/ssh";
}

}  // namespace velto::transport
