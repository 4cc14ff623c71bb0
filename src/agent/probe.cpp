#include "agent/probe.h"

#include "base/log.h"
#include "status/status.h"
#include "transport/quic_conn.h"
#include "transport/wss.h"

namespace velto::agent {

using namespace std::chrono_literals;

namespace {
constexpr auto kQUICDialLimit = 3s;
}

base::Result<std::unique_ptr<transport::DeviceConn>> probeAndConnect(std::string_view relay_addr,
                                                                     const TLSSettings& settings) {
  auto quic = transport::DialQUIC(relay_addr, settings.quic, kQUICDialLimit);
  if (quic) {
    base::log::Printf("[transport] QUIC connected");
    status::SetTransport("quic");
    return transport::WrapQUIC(std::move(*quic));
  }
  base::log::Printf("[transport] QUIC unavailable ({}) — falling back to WSS", quic.error().text());
  const std::string url = transport::relayAddrToWSSURL(relay_addr);
  auto wss = transport::DialWSS(url, settings.wss);
  if (!wss) return base::Failf("QUIC: {}; WSS: {}", quic.error().text(), wss.error().text());
  base::log::Printf("[transport] WSS connected to {}", url);
  status::SetTransport("wss");
  return std::move(*wss);
}

}  // namespace velto::agent
