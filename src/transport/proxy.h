#pragma once
// The WSS fallback through an HTTP proxy, for networks whose only way out is one: the proxy opens
// a TCP tunnel to the relay with CONNECT, and TLS to the relay runs inside it, checked as ever.
// Opt-in only (VELTO_PROXY or --proxy); the proxy's credentials are secrets and appear in no
// message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"

namespace velto::transport {

struct HttpProxy {
  std::string host = {};
  std::uint16_t port = 80;
  std::string user = {};  // empty: no Proxy-Authorization
  std::string password = {};

  // "host:port" ("[::1]:3128" for IPv6): how messages name the proxy, never with its credentials.
  std::string Address() const;
};

// "http://[user[:password]@]host[:port]", port 80 when absent, user and password percent-decoded.
// An empty url is no proxy. Errors name the proxy by its address only.
base::Result<std::optional<HttpProxy>> ParseProxyUrl(std::string_view url);

// The most of the proxy's answer head that is read; a longer one is not a proxy's.
inline constexpr std::size_t kMaxProxyAnswer = 16 * 1024;

// Asks the proxy at the other end of stream for a tunnel to target ("host:port") and reads its
// answer head, and nothing after it. Any 2xx opens the tunnel; anything else fails with
// "proxy <address> refused the tunnel to <target>: HTTP 407 Proxy Authentication Required".
base::Status OpenProxyTunnel(base::Stream& stream, const HttpProxy& proxy, std::string_view target);

}  // namespace velto::transport
