#include "transport/dial.h"

#include <fmt/format.h>

namespace velto::transport {

base::Result<RelayConnection> DialRelay(std::string_view relay_addr, const tls::ClientConfig& quic,
                                        const tls::ClientConfig& wss, const RelayDialOptions& options) {
  auto quic_conn = DialQUIC(relay_addr, quic, kQUICDialLimit, options.quic_timers, options.stop);
  if (quic_conn) return RelayConnection{WrapQUIC(std::move(*quic_conn)), "quic"};
  if (options.stop.stop_requested()) return std::unexpected(quic_conn.error());
  if (options.on_quic_failed) options.on_quic_failed(quic_conn.error());
  auto wss_conn = options.dial_wss(options.wss_url, wss, WssDialOptions{.stop = options.stop});
  if (!wss_conn) return base::Failf("QUIC: {}; WSS: {}", quic_conn.error().text(), wss_conn.error().text());
  return RelayConnection{std::move(*wss_conn), "wss"};
}

}  // namespace velto::transport
