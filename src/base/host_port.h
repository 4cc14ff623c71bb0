#pragma once
// host:port as dial addresses and URLs write it: the one set of rules every caller splits by.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velto::base {

struct HostPort {
  std::string_view host;                 // without its brackets
  std::optional<std::string_view> port;  // the text after the colon that ends the host, if any
  bool bracketed = false;                // the host was written in [ ]
};

enum class HostPortError {
  MissingPort,
  MissingBracket,          // a '[' without its ']'
  TextAfterBracket,        // the ']' is followed by something other than ":port"
  TooManyColons,           // an unbracketed host with a colon in it
  UnexpectedOpenBracket,   // a '[' anywhere but before the host
  UnexpectedCloseBracket,  // a ']' anywhere but after the host
};

// Why an address does not split, in the words of Go's net package ("missing port in address"),
// as the relay's tools say it.
std::string_view Describe(HostPortError error);

// A URL's host and optional port: "host", "host:port", "[host]" or "[host]:port". An unbracketed
// host ends at the last colon, so "::1:443" is host "::1" with port "443". Fails only on a '['
// without its ']' or on text after the ']' that is not ":port".
std::expected<HostPort, HostPortError> SplitAuthority(std::string_view text);

// A dial address "host:port" by the rules of Go's net.SplitHostPort, which the relay's tools use:
// the port is required (it may be empty), an IPv6 host needs its brackets, and brackets appear
// nowhere else.
std::expected<HostPort, HostPortError> SplitHostPort(std::string_view address);

// host:port, with the host in brackets when it has a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

// A port written in decimal, 0 to 65535, and nothing else.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace velto::base
