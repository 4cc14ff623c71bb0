#pragma once
// The ssh command's own connection to the relay: QUIC when it gets through, else WSS.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tls/credentials.h"
#include "transport/device_conn.h"
#include "transport/proxy.h"

namespace velto::sshclient {

struct RelayLink {
  std::unique_ptr<transport::DeviceConn> conn;
  std::string transport;  // "quic" or "wss"
};

// Dials QUIC to relay_addr (3 s limit, the QUIC settings' defaults: no keep-alive, 30 s idle
// time-out), else DialWSSForSSH at relayAddrToWSSSSHURL(relay_addr). quic carries ALPN
// "velto/ssh", wss none. Both failing reads "QUIC: <why>; WSS: <why>".
// With a proxy, the WSS attempt goes through it.
base::Result<RelayLink> probeSSHConnect(
    std::string_view relay_addr, const tls::ClientConfig& quic, const tls::ClientConfig& wss,
    const std::optional<transport::HttpProxy>& proxy = std::nullopt);

}  // namespace velto::sshclient
