/*
 * Parses an HTTP proxy URL into address and credentials, and asks such a proxy for a tunnel over a
 * stream that is already connected. ParseProxyUrl takes the URL apart from the outside in: scheme,
 * trailing slash, credentials, then host and port. OpenProxyTunnel writes one CONNECT request,
 * reads the answer head and decides by its status code alone. On success the stream stands just
 * after the blank line, ready for the tunnelled protocol.
 */
#include "transport/proxy.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/host_port.h"
#include "base/text.h"

namespace velto::transport {
namespace {

constexpr std::string_view kScheme = "http://";

// Only text is lowered, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; a broken escape stays as it is (it can only be part of the secret itself).
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both digits inside text, so a final "%4" is copied as it is. "a%40b" becomes
    // "a@b", since 4 * 16 + 0 = 64.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// host[:port] or [v6][:port] into proxy.
base::Status ParseHostPort(std::string_view text, HttpProxy& proxy) {
  auto split = base::SplitAuthority(text);
  if (!split) {
    if (split.error() == base::HostPortError::MissingBracket)
      return base::Fail("proxy URL: unclosed [ in the host");
    return base::Fail("proxy URL: text after the host's ]");
  }
  // Without brackets a host has no colon: what follows the first one is the port, a bad one then.
  if (!split->bracketed && split->host.find(':') != std::string_view::npos) {
    // "fe80::1" is split into host "fe80" and port ":1", so the message complains about the port.
    const std::size_t colon = text.find(':');
    split->host = text.substr(0, colon);
    split->port = text.substr(colon + 1);
  }
  proxy.host = split->host;
  if (proxy.host.empty()) return base::Fail("proxy URL: no host");
  const std::string_view port_text = split->port.value_or("");
  // An absent or empty port leaves the default of 80 in proxy.
  if (port_text.empty()) return base::Ok();
  const auto port = base::ParsePort(port_text);
  if (!port || *port == 0)
    return base::Failf("proxy URL: bad port {} for {}", base::Quote(port_text), proxy.host);
  proxy.port = *port;
  return base::Ok();
}

// The longest piece of the proxy's status line repeated to the user.
constexpr std::size_t kMaxShownStatus = 120;

struct ProxyStatus {
  int code = 0;      // 0: not an HTTP answer
  std::string text;  // "407 Proxy Authentication Required", printable characters only
};

ProxyStatus StatusOf(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  ProxyStatus status;
  const std::size_t space = line.find(' ');
  if (!line.starts_with("HTTP/") || space == std::string_view::npos) return status;
  // Anything outside printable ASCII becomes '?', so the proxy cannot put control characters into
  // our messages.
  for (const char c : line.substr(space + 1, kMaxShownStatus))
    status.text += (c >= ' ' && c < 127) ? c : '?';
  const char* digits = line.data() + space + 1;
  const auto [end, error] = std::from_chars(digits, line.data() + line.size(), status.code);
  // The number must span exactly three characters: "HTTP/1.1 200 OK" passes, while "20" and "2000"
  // put the code back to 0.
  if (error != std::errc() || end != digits + 3) status.code = 0;
  return status;
}

// The answer head, up to and with its blank line, read a byte at a time: the TLS bytes the relay
// sends next belong to the caller.
base::Result<std::string> ReadAnswerHead(base::Stream& stream) {
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n")) {
    // Checked before each byte, so a proxy that never sends the blank line cannot make head grow
    // without end.
    if (head.size() >= kMaxProxyAnswer)
      return base::Failf("answer head longer than {} bytes", kMaxProxyAnswer);
    if (auto read = base::ReadFull(stream, std::span<char>(&c, 1)); !read)
      return std::unexpected(read.error());
    head += c;
  }
  return head;
}

}  // namespace

std::string HttpProxy::Address() const { return base::JoinHostPort(host, std::to_string(port)); }

base::Result<std::optional<HttpProxy>> ParseProxyUrl(std::string_view url) {
  url = base::TrimSpace(url);
  if (url.empty()) return std::nullopt;
  if (!StartsWithNoCase(url, kScheme))
    return base::Fail("proxy URL: only http:// proxies are supported");
  std::string_view rest = url.substr(kScheme.size());
  // This comes before the credentials are split off, so a slash in a password has to be written as
  // %2F.
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return base::Fail("proxy URL: a path after the host");
    rest = rest.substr(0, slash);
  }
  HttpProxy proxy;
  // The last @ ends the credentials and the first colon ends the user: "u:p@q@h" gives user "u",
  // password "p@q" and host "h".
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    // Decoding comes after the split, so a %3A in the user name becomes a colon without being
    // taken for the separator.
    proxy.user = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = PercentDecode(userinfo.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  if (auto parsed = ParseHostPort(rest, proxy); !parsed) return std::unexpected(parsed.error());
  return proxy;
}

base::Status OpenProxyTunnel(base::Stream& stream, const HttpProxy& proxy,
                             std::string_view target) {
  const std::string where = fmt::format("proxy {}", proxy.Address());
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!proxy.user.empty()) {
    request += "Proxy-Authorization: Basic " +
               base::Base64Encode(proxy.user + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  if (auto sent = stream.Write(request); !sent) return base::Wrap(where + ": ", sent.error());
  auto head = ReadAnswerHead(stream);
  if (!head) return base::Wrap(where + ": ", head.error());
  const ProxyStatus status = StatusOf(*head);
  // Tested before the range below, because 0 would otherwise be reported as a refusal with a
  // status text that may be empty.
  if (status.code == 0) return base::Fail(where + ": the answer is not HTTP");
  if (status.code < 200 || status.code > 299) {
    return base::Failf("{} refused the tunnel to {}: HTTP {}", where, target, status.text);
  }
  return base::Ok();
}

}  // namespace velto::transport
