#include "sshclient/connect.h"

#include <chrono>

#include <fmt/format.h>

#include "transport/quic_conn.h"
#include "transport/wss.h"

namespace velto::sshclient {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuicDialLimit = 3s;
// A shell session keeps no keep-alive of its own: QUIC's usual defaults apply.
constexpr transport::QuicTimers kQuicDefaults{.max_idle_timeout = 30s, .keep_alive_period = 0s};

}  // namespace

base::Result<RelayLink> probeSSHConnect(std::string_view relay_addr, const tls::ClientConfig& quic,
                                        const tls::ClientConfig& wss) {
  auto quic_conn = transport::DialQUIC(relay_addr, quic, kQuicDialLimit, kQuicDefaults);
  if (quic_conn) return RelayLink{transport::WrapQUIC(std::move(*quic_conn)), "quic"};
  auto wss_conn = transport::DialWSSForSSH(transport::relayAddrToWSSSSHURL(relay_addr), wss);
  if (wss_conn) return RelayLink{std::move(*wss_conn), "wss"};
  return base::Failf("QUIC: {}; WSS: {}", quic_conn.error().text(), wss_conn.error().text());
}

}  // namespace velto::sshclient
