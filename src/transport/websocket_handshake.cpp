// The WebSocket opening handshake (RFC 6455 section 4) and the parsing of ws:// and wss:// URLs.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "base/base64.h"
#include "base/host_port.h"
#include "base/text.h"
#include "transport/websocket.h"

namespace velto::transport {

using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

namespace {

// Fixed by RFC 6455. With any other text here, CheckHead would reject every server that follows
// the standard.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxResponseHead = 64 * 1024;

// The RFC asks for 16 random bytes in base64, which makes 24 characters. Each handshake needs a
// new key.
Result<std::string> NewKey() {
  std::array<char, 16> nonce{};
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, nonce.data(), nonce.size()); rc < 0) {
    return Failf("websocket: no random key: {}", gnutls_strerror(rc));
  }
  return base::Base64Encode(std::string_view(nonce.data(), nonce.size()));
}

// Hashes the key's base64 text as it was sent, not the 16 bytes behind it. SHA-1 yields 20 bytes,
// which fill digest exactly.
std::string ExpectedAccept(std::string_view key) {
  const std::string text = std::string(key) + std::string(kAcceptGuid);
  std::array<char, 20> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA1, text.data(), text.size(), digest.data());
  return base::Base64Encode(std::string_view(digest.data(), digest.size()));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes from 0x80 up would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// True if the comma-separated header value holds token, ignoring case.
bool HasToken(std::string_view list, std::string_view token) {
  // Whole elements are compared, not substrings: "keep-alive, Upgrade" holds "upgrade", but
  // "upgraded" does not.
  const std::string wanted = Lower(token);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (Lower(base::TrimSpace(list.substr(0, comma))) == wanted) return true;
    // Without this, comma + 1 would wrap to 0 after the last element and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct ResponseHead {
  int status = 0;
  std::string status_text;                    // "101 Switching Protocols"
  std::map<std::string, std::string> fields;  // lower-case names; repeated fields joined by ", "
};

// Expects head as ReadHead returns it: with the CRLF of the last line, but without the empty line
// after it.
Result<ResponseHead> ParseHead(std::string_view head) {
  ResponseHead parsed;
  std::size_t eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  const std::size_t sp = status_line.find(' ');
  if (!status_line.starts_with("HTTP/1.") || sp == std::string_view::npos) {
    return Failf("websocket: malformed HTTP response {}", base::Quote(status_line));
  }
  parsed.status_text = std::string(base::TrimSpace(status_line.substr(sp + 1)));
  // Just the first three characters are parsed, so "101 Switching Protocols" gives 101.
  const std::string_view code = std::string_view(parsed.status_text).substr(0, 3);
  if (std::from_chars(code.data(), code.data() + code.size(), parsed.status).ec != std::errc()) {
    return Failf("websocket: malformed HTTP response {}", base::Quote(status_line));
  }
  // Ends when the last CRLF closes head. With a status line of 15 characters and one field line of
  // 4, eol is 15, then 21, and 21 + 2 is the size of head.
  while (eol != std::string_view::npos && eol + 2 < head.size()) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view line = head.substr(start, eol - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The first use of a name creates an empty value, which is how the next line tells a first
    // field from a repeated one.
    std::string& value = parsed.fields[Lower(base::TrimSpace(line.substr(0, colon)))];
    if (!value.empty()) value += ", ";
    value += base::TrimSpace(line.substr(colon + 1));
  }
  return parsed;
}

// name must be in lower case, as ParseHead stores it. A missing field and an empty one look the
// same to the caller.
std::string Field(const ResponseHead& head, const std::string& name) {
  const auto it = head.fields.find(name);
  return it == head.fields.end() ? std::string() : it->second;
}

Status CheckHead(const ResponseHead& head, std::string_view key, std::string_view subprotocol) {
  // Redirects and requests for authentication are not followed; they end here, with the server's
  // status text in the error.
  if (head.status != 101) {
    return Failf(
        "websocket: bad handshake: the server answered {} instead of 101 Switching Protocols",
        head.status_text);
  }
  // Connection is a list that may name other options too, so both fields are searched for the
  // token instead of being compared whole.
  if (!HasToken(Field(head, "upgrade"), "websocket") ||
      !HasToken(Field(head, "connection"), "upgrade")) {
    return Fail(
        "websocket: bad handshake: the answer does not upgrade the connection to a WebSocket");
  }
  // Compared exactly, since base64 depends on case. A match shows that the server answered this
  // very key and not some earlier request.
  if (Field(head, "sec-websocket-accept") != ExpectedAccept(key)) {
    return Fail("websocket: bad handshake: wrong Sec-WebSocket-Accept");
  }
  const std::string chosen = Field(head, "sec-websocket-protocol");
  // An empty choice is accepted, and subprotocol() then returns an empty string.
  if (!chosen.empty() && chosen != subprotocol) {
    return Failf("websocket: bad handshake: the server chose subprotocol {}, we offered only {}",
                 base::Quote(chosen), base::Quote(subprotocol));
  }
  if (!Field(head, "sec-websocket-extensions").empty()) {
    return Fail("websocket: bad handshake: the server chose an extension, we offered none");
  }
  return base::Ok();
}

// Reads up to the end of the response head; what follows it is already WebSocket data.
Result<std::pair<std::string, std::string>> ReadHead(base::Stream& transport) {
  std::string received;
  std::size_t searched = 0;  // no head end starts before this: each byte is looked at once or so
  char buffer[4096];
  while (true) {
    if (const std::size_t end = received.find("\r\n\r\n", searched); end != std::string::npos) {
      // end + 2 keeps the last line's CRLF for ParseHead. The server may send frames right behind
      // its answer, so the bytes after the empty line must be passed on.
      return std::pair{received.substr(0, end + 2), received.substr(end + 4)};
    }
    // The four bytes that end the head may be split between two reads, so the last 3 are searched
    // again: if CR LF CR came first, the LF that follows still completes the match.
    searched = received.size() < 3 ? 0 : received.size() - 3;
    // Checked between reads, so received can exceed the limit by up to one buffer of 4096 bytes
    // before this fails.
    if (received.size() > kMaxResponseHead)
      return Fail("websocket: the server's response head is too large");
    auto n = transport.Read(buffer);
    if (!n) {
      if (n.error().Is(base::ErrorKind::EndOfStream)) {
        return Fail("websocket: the server closed the connection before answering",
                    base::ErrorKind::UnexpectedEnd);
      }
      return std::unexpected(n.error());
    }
    received.append(buffer, *n);
  }
}

// A server that refuses us (a TLS server that wants another client certificate) may say why
// before it closes, and then our request fails to go out: its reason says more than ours.
base::Error RefusalReason(base::Stream& transport, base::Error write_error) {
  char byte;
  // If a byte arrives, it is dropped and the write error stands; this is harmless because
  // Handshake fails either way.
  auto read = transport.Read(std::span<char>(&byte, 1));
  if (!read && !read.error().Is(base::ErrorKind::EndOfStream)) return read.error();
  return write_error;
}

}  // namespace

std::string WebSocketUrl::DialAddress() const {
  return base::JoinHostPort(host, std::to_string(port));
}

Result<WebSocketUrl> ParseWebSocketUrl(std::string_view url) {
  WebSocketUrl parsed;
  const std::size_t scheme_end = url.find("://");
  const std::string scheme = Lower(url.substr(0, scheme_end));
  // Without "://", scheme holds the whole URL and scheme_end is npos; this must return before
  // scheme_end + 3 wraps around.
  if (scheme_end == std::string_view::npos || (scheme != "wss" && scheme != "ws")) {
    return Failf("malformed WebSocket URL {}: it must start with wss:// (or ws://)",
                 base::Quote(url));
  }
  parsed.secure = scheme == "wss";
  std::string_view rest = url.substr(scheme_end + 3);
  // The fragment is not part of a request. It is cut off first, so that a '/' or '?' inside it is
  // not taken for the start of the path.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t path_start = rest.find_first_of("/?");
  parsed.authority = std::string(rest.substr(0, path_start));
  const std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  parsed.request_uri =
      path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);

  std::string_view authority = parsed.authority;
  // Looks at the authority alone, so an '@' in the path or query is still allowed.
  if (authority.find('@') != std::string_view::npos) {
    return Failf("malformed WebSocket URL {}: user information is not supported", base::Quote(url));
  }
  const auto split = base::SplitAuthority(authority);
  if (!split) {
    if (split.error() == base::HostPortError::MissingBracket) {
      return Failf("malformed WebSocket URL {}: missing ']'", base::Quote(url));
    }
    return Failf("malformed WebSocket URL {}", base::Quote(url));
  }
  parsed.host = std::string(split->host);
  if (parsed.host.empty()) return Failf("malformed WebSocket URL {}: no host", base::Quote(url));
  parsed.port = parsed.secure ? 443 : 80;
  // An absent port and an empty one are treated alike: both keep the scheme's default.
  if (const std::string_view port_text = split->port.value_or(""); !port_text.empty()) {
    const auto port = base::ParsePort(port_text);
    if (!port || *port == 0) {
      return Failf("malformed WebSocket URL {}: invalid port {}", base::Quote(url),
                   base::Quote(port_text));
    }
    parsed.port = *port;
  }
  return parsed;
}

Result<std::unique_ptr<WebSocketStream>> WebSocketStream::Handshake(
    std::unique_ptr<base::Stream> transport, const WebSocketUrl& url,
    std::string_view subprotocol) {
  // transport is owned here, so each early return below also destroys it. The key is kept until
  // CheckHead compares the answer with it.
  auto key = NewKey();
  if (!key) return std::unexpected(key.error());
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: {}\r\n\r\n",
      url.request_uri, url.authority, *key, subprotocol);
  if (auto sent = transport->Write(request); !sent)
    return std::unexpected(RefusalReason(*transport, sent.error()));
  auto head = ReadHead(*transport);
  if (!head) return std::unexpected(head.error());
  auto parsed = ParseHead(head->first);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto checked = CheckHead(*parsed, *key, subprotocol); !checked)
    return std::unexpected(checked.error());
  // Uses new because std::make_unique cannot reach the private constructor. head->second becomes
  // the first content of the read buffer; without it the server's first frames could be lost.
  return std::unique_ptr<WebSocketStream>(new WebSocketStream(
      std::move(transport), Field(*parsed, "sec-websocket-protocol"), std::move(head->second)));
}

}  // namespace velto::transport
