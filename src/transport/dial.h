#pragma once
// One connection to the relay: QUIC when it gets through, else WSS. The agent and the ssh command
// differ only in the settings below.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tls/credentials.h"
#include "transport/device_conn.h"
#include "transport/proxy.h"
#include "transport/quic/connection.h"
#include "transport/wss.h"

namespace velto::transport {

// How long QUIC gets, handshake included, before WSS is tried: a relay that QUIC reaches answers
// within a few round trips, while a network that swallows UDP never does.
inline constexpr std::chrono::seconds kQUICDialLimit{3};
// How long QUIC may stay silent before on_quic_slow says that WSS may come next: long enough for
// a relay QUIC reaches to answer, short enough to be told while the wait is still going on.
inline constexpr std::chrono::seconds kQUICSlowNotice{1};

using WssDialer = base::Result<std::unique_ptr<DeviceConn>> (*)(std::string_view url,
                                                                const tls::ClientConfig& config,
                                                                const WssDialOptions& options);

struct RelayDialOptions {
  quic::Timers quic_timers;
  std::string wss_url;
  WssDialer dial_wss = DialWSS;
  // Told why QUIC failed, before WSS is tried; may be empty.
  std::function<void(const base::Error&)> on_quic_failed;
  // Ends the dial at once, whichever attempt it is in; WSS is not tried after it.
  std::stop_token stop{};
  // Told once when QUIC has not connected after kQUICSlowNotice, while its dial goes on; may be
  // empty.
  std::function<void()> on_quic_slow{};
  // The WSS attempt goes through this HTTP proxy; QUIC is tried directly as ever.
  std::optional<HttpProxy> proxy{};
};

struct RelayConnection {
  std::unique_ptr<DeviceConn> conn;
  std::string transport;  // "quic" or "wss"
};

// Dials QUIC to relay_addr within kQUICDialLimit with the quic TLS settings, else options.dial_wss
// at options.wss_url with the wss ones. Both failing reads "QUIC: <why>; WSS: <why>".
base::Result<RelayConnection> DialRelay(std::string_view relay_addr, const tls::ClientConfig& quic,
                                        const tls::ClientConfig& wss,
                                        const RelayDialOptions& options);

}  // namespace velto::transport
