/*
 * Describes both ways to the relay in one options value and leaves the dialling and the fallback
 * to transport::DialRelay. A failure is passed on without a prefix, since Run adds "dial relay: "
 * itself.
 */
#include "sshclient/connect.h"

#include <chrono>

#include "transport/dial.h"

namespace velto::sshclient {
namespace {

using namespace std::chrono_literals;

// A shell session keeps no keep-alive of its own: QUIC's usual defaults apply.
constexpr transport::quic::Timers kQuicDefaults{.max_idle_timeout = 30s, .keep_alive_period = 0s};

}  // namespace

base::Result<RelayLink> probeSSHConnect(std::string_view relay_addr, const tls::ClientConfig& quic,
                                        const tls::ClientConfig& wss,
                                        const std::optional<transport::HttpProxy>& proxy) {
  const transport::RelayDialOptions options{
      .quic_timers = kQuicDefaults,
      .wss_url = transport::relayAddrToWSSSSHURL(relay_addr),
      .dial_wss = transport::DialWSSForSSH,
      .on_quic_failed = {},
      .proxy = proxy,
  };
  auto dialled = transport::DialRelay(relay_addr, quic, wss, options);
  if (!dialled) return std::unexpected(dialled.error());
  // Ownership of the connection moves to the caller, who must close it; the transport's name ends
  // up in Run's metrics line.
  return RelayLink{std::move(dialled->conn), std::move(dialled->transport)};
}

}  // namespace velto::sshclient
