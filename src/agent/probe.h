#pragma once
// Choosing the transport for one relay connection: QUIC first, WSS when QUIC cannot get through.
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "tls/credentials.h"
#include "transport/device_conn.h"
#include "transport/proxy.h"

namespace velto::agent {

// The two TLS settings, and the proxy of the WSS fallback: built once per agent start and shared
// by every attempt.
struct TLSSettings {
  tls::ClientConfig quic;  // ALPN "velto/1"
  tls::ClientConfig wss;   // no ALPN
  std::optional<transport::HttpProxy> proxy = {};
};

// Dials QUIC with a 3 s limit (handshake included), else WSS at relayAddrToWSSURL (through the
// proxy when there is one); logs when QUIC has been silent for a second, before the fallback.
// Records the transport in the status record. Both failing: "QUIC: <error>; WSS: <error>". A stop
// request ends the dial at once.
base::Result<std::unique_ptr<transport::DeviceConn>> probeAndConnect(std::string_view relay_addr,
                                                                     const TLSSettings& settings,
                                                                     std::stop_token stop = {});

}  // namespace velto::agent
