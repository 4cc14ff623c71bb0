/*
 * Splits addresses into host and port without copying: the parts are views into the caller's text,
 * which must outlive them. SplitAuthority does the lenient split, and SplitHostPort runs it first
 * and then refuses what a dial address may not contain. The port stays text until ParsePort checks
 * it.
 */
#include "base/host_port.h"

#include <charconv>

namespace velto::base {

std::string_view Describe(HostPortError error) {
  switch (error) {
    case HostPortError::MissingPort:
      return "missing port in address";
    case HostPortError::MissingBracket:
      return "missing ']' in address";
    case HostPortError::TextAfterBracket:
      return "text after ']' in address";
    case HostPortError::TooManyColons:
      return "too many colons in address";
    case HostPortError::UnexpectedOpenBracket:
      return "unexpected '[' in address";
    case HostPortError::UnexpectedCloseBracket:
      return "unexpected ']' in address";
  }
  return "malformed address";
}

std::expected<HostPort, HostPortError> SplitAuthority(std::string_view text) {
  HostPort split;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortError::MissingBracket);
    // In "[::1]:80" the closing bracket is at 4, so three characters from index 1 give "::1".
    split.host = text.substr(1, close - 1);
    split.bracketed = true;
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return split;
    if (!after.starts_with(':')) return std::unexpected(HostPortError::TextAfterBracket);
    split.port = after.substr(1);
    return split;
  }
  // Without a colon the whole text is the host and port stays unset; "host:" gives a port that is
  // set but empty.
  const std::size_t colon = text.rfind(':');
  split.host = text.substr(0, colon);
  if (colon != std::string_view::npos) split.port = text.substr(colon + 1);
  return split;
}

std::expected<HostPort, HostPortError> SplitHostPort(std::string_view address) {
  if (address.find(':') == std::string_view::npos)
    return std::unexpected(HostPortError::MissingPort);
  auto split = SplitAuthority(address);
  if (!split) {
    // For a dial address, text after the bracket means that no ":port" follows where it must, as
    // in "[::1]80".
    return std::unexpected(split.error() == HostPortError::TextAfterBracket
                               ? HostPortError::MissingPort
                               : split.error());
  }
  if (!split->port) return std::unexpected(HostPortError::MissingPort);
  // Unbracketed, the host ends at the last colon; bracketed, the port must start at it.
  if (split->host.find(':') != std::string_view::npos && !split->bracketed) {
    return std::unexpected(HostPortError::TooManyColons);
  }
  // Catches a bracketed host with a second colon after it, such as "[::1]:80:90".
  if (split->port->find(':') != std::string_view::npos)
    return std::unexpected(HostPortError::TooManyColons);
  // The opening bracket of the host itself is skipped, so another one anywhere is an error.
  const std::string_view after_open = split->bracketed ? address.substr(1) : address;
  if (after_open.find('[') != std::string_view::npos)
    return std::unexpected(HostPortError::UnexpectedOpenBracket);
  // A bracketed host ended at the first ']', so only its port can hold a stray one; unbracketed,
  // the whole address is searched.
  const std::string_view after_host = split->bracketed ? *split->port : address;
  if (after_host.find(']') != std::string_view::npos)
    return std::unexpected(HostPortError::UnexpectedCloseBracket);
  return split;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string joined;
  if (host.find(':') != std::string_view::npos) {
    joined.append("[").append(host).append("]");
  } else {
    joined.append(host);
  }
  return joined.append(":").append(port);
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end check refuses "80a", and the range check refuses 70000, which still fits an unsigned.
  // Leading zeros pass, so "0080" is 80.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || port > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace velto::base
