#pragma once
// The relay connection over WSS: a WebSocket over TLS 1.3 to the relay's port 7444, carrying a
// yamux client session. The fallback when QUIC cannot reach the relay.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tls/credentials.h"
#include "transport/device_conn.h"
#include "transport/proxy.h"
#include "transport/yamux/session.h"

namespace velto::transport {

// The yamux settings of both WSS dials.
yamux::Config yamuxClientConfig();

// The time a WSS dial may take in all: TCP connect, TLS handshake and the relay's HTTP 101 answer
// together. A relay that is up answers within a few round trips (one for TCP, one or two for TLS
// 1.3, one for the upgrade); 15 s leaves room for a slow or lossy path, where a lost SYN alone
// costs a 1 s and then a 3 s retransmission, and still ends a dial to a peer that accepts and then
// stays silent soon enough for the caller to try again (QUIC gets 3 s before this fallback).
inline constexpr std::chrono::seconds kWssDialTimeout{15};

struct WssDialOptions {
  // The dial's time limit (see kWssDialTimeout); tests make it short.
  std::chrono::milliseconds timeout = kWssDialTimeout;
  // Ends the TLS and WebSocket handshakes at once ("... stopped (<stage>)"); the TCP connect is
  // bounded by timeout alone.
  std::stop_token stop{};
  // The TCP connection goes to this proxy, which opens the tunnel to the relay (CONNECT); the
  // time limit covers it too.
  std::optional<HttpProxy> proxy{};
};

// The agent's connection: subprotocol "velto/1". config carries the WSS TLS settings (no ALPN);
// without a server name the URL's host is checked. Errors read "wss dial <url>: ..." (handshake;
// past the time limit "wss dial <url>: no answer within 15s (<stage>)") or "yamux client: ...".
base::Result<std::unique_ptr<DeviceConn>> DialWSS(std::string_view url,
                                                  const tls::ClientConfig& config,
                                                  const WssDialOptions& options = {});
// The ssh command's connection: the same with subprotocol "velto/ssh".
base::Result<std::unique_ptr<DeviceConn>> DialWSSForSSH(std::string_view url,
                                                        const tls::ClientConfig& config,
                                                        const WssDialOptions& options = {});

// The agent's WSS address for a relay address: VELTO_RELAY_WSS_URL when set, else
// "wss://<relay host>:7444/ws/agent".
std::string relayAddrToWSSURL(std::string_view relay_addr);
// The ssh command's: VELTO_RELAY_WSS_URL with "/ssh" in place of a final "/agent" (or appended),
// else "wss://<relay host>:7444/ws/ssh".
std::string relayAddrToWSSSSHURL(std::string_view relay_addr);

// A DeviceConn over a yamux session.
class yamuxConn final : public DeviceConn {
 public:
  explicit yamuxConn(std::unique_ptr<yamux::Session> session) : session_(std::move(session)) {}

  base::Result<std::unique_ptr<base::Stream>> AcceptStream() override {
    return session_->AcceptStream();
  }
  base::Result<std::unique_ptr<base::Stream>> OpenStreamSync(
      std::chrono::milliseconds timeout) override {
    return session_->OpenStream(timeout);
  }
  // Ends the session at once, without GoAway; the WebSocket closes with 1000 (normal closure).
  base::Status Close() override {
    session_->Close();
    return base::Ok();
  }
  const base::Signal& Done() const override { return session_->Done(); }

 private:
  std::unique_ptr<yamux::Session> session_;
};

}  // namespace velto::transport
