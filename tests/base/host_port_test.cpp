/*
 * Pins how addresses are split into host and port, how ports are parsed and how the two are joined
 * again. Both splitters return the same result type, so Outcome can flatten either one to a string
 * and ExpectOutcomes can run a table through whichever splitter it is given. SplitHostPort demands
 * a port, while SplitAuthority accepts its absence.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

namespace velto::base {
namespace {

// What a split gives, written out: "host|port" ("host|(none)" without a port, "[host|port" for a
// bracketed host), or the reason it failed.
std::string Outcome(const std::expected<HostPort, HostPortError>& split) {
  if (!split) return std::string(Describe(split.error()));
  std::string text = std::string(split->bracketed ? "[" : "") + std::string(split->host);
  return text + "|" + std::string(split->port.value_or("(none)"));
}

// An input and the Outcome text it must give, whether a split or an error.
struct Case {
  const char* text;
  const char* outcome;
};

using Splitter = std::expected<HostPort, HostPortError> (*)(std::string_view);

// The trace names the input on failure, since different inputs can share an outcome.
void ExpectOutcomes(Splitter split, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Outcome(split(c.text)), c.outcome);
  }
}

TEST(SplitHostPort, FollowsTheRelaysRules) {
  // A bracketed host loses its brackets: "[::1]:22" gives host ::1 and port 22. Only a colon
  // directly after the ']' starts its port, so "[::1]x:22" counts as having none. Stray brackets
  // are refused in the port too, as "[a]:2]" shows.
  ExpectOutcomes(SplitHostPort,
                 {
                     Case{"relay.example:7443", "relay.example|7443"},
                     Case{"127.0.0.1:0", "127.0.0.1|0"},
                     Case{"[::1]:22", "[::1|22"},
                     Case{"[fe80::1%eth0]:443", "[fe80::1%eth0|443"},
                     Case{":7443", "|7443"},                    // empty host: the caller decides
                     Case{"relay.example:", "relay.example|"},  // empty port: the caller decides
                     Case{"[]:80", "[|80"},
                     Case{"relay.example", "missing port in address"},
                     Case{"", "missing port in address"},
                     Case{"[::1]", "missing port in address"},
                     Case{"[::1]x:22", "missing port in address"},
                     Case{"::1:22", "too many colons in address"},
                     Case{"a:b:c", "too many colons in address"},
                     Case{"[::1]:2:2", "too many colons in address"},
                     Case{"[::1:22", "missing ']' in address"},
                     Case{"a[b]:22", "unexpected '[' in address"},
                     Case{"[a[b]:22", "unexpected '[' in address"},
                     Case{"a]b:22", "unexpected ']' in address"},
                     Case{"[a]:2]", "unexpected ']' in address"},
                 });
}

TEST(SplitAuthority, TakesWhatUrlsWrite) {
  // Without brackets the last colon divides, so the kind of text SplitHostPort refuses for too
  // many colons passes here. After a ']' only a colon or the end may follow.
  ExpectOutcomes(SplitAuthority,
                 {
                     Case{"relay.example", "relay.example|(none)"},
                     Case{"relay.example:7444", "relay.example|7444"},
                     Case{"relay.example:", "relay.example|"},
                     Case{"[::1]", "[::1|(none)"},
                     Case{"[::1]:7444", "[::1|7444"},
                     Case{"::1:7444", "::1|7444"},  // unbracketed IPv6: the last group is the port
                     Case{"", "|(none)"},
                     Case{"[::1", "missing ']' in address"},
                     Case{"[::1]x", "text after ']' in address"},
                     Case{"[::1]7444", "text after ']' in address"},
                 });
}

TEST(ParsePort, TakesDecimalZeroTo65535Only) {
  struct PortCase {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // Leading zeros are fine, so the value and not the length sets the limit: "065535" passes and
  // "65536" fails. Zero is a valid result, distinct from nullopt.
  for (const PortCase& c : {PortCase{"0", 0}, PortCase{"22", 22}, PortCase{"065535", 65535},
                            PortCase{"65536", std::nullopt}, PortCase{"99999999999", std::nullopt},
                            PortCase{"", std::nullopt}, PortCase{"-1", std::nullopt},
                            PortCase{"+80", std::nullopt}, PortCase{"80 ", std::nullopt},
                            PortCase{"0x50", std::nullopt}, PortCase{"https", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePort(c.text), c.port);
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("relay.example", "7443"), "relay.example:7443");
  // The brackets let SplitHostPort take the result apart into the same host and port.
  EXPECT_EQ(JoinHostPort("::1", "22"), "[::1]:22");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

}  // namespace
}  // namespace velto::base
