#include "agent/ssh_forward.h"

#include <chrono>
#include <string>

#include "base/log.h"
#include "env/variables.h"
#include "platform/net.h"
#include "relay/splice.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 5s;

// Read at every request, used exactly as given.
std::string SshAddress() {
  const std::string address = env::SshAddress();
  return !address.empty() ? address : "localhost:22";
}

}  // namespace

void handleSSHRequest(base::Stream& stream) {
  const std::string address = SshAddress();
  auto server = platform::DialTcp(address, kDialTimeout);
  if (!server) {
    base::log::Printf("[agent] ssh dial {}: {}", address, server.error().text());
    return;
  }
  base::log::Printf("[agent] ssh session started");
  // No half-close is passed on to the server: the end of either direction ends the connection to
  // it. The relay reads the end of the stream once the server stops, and then ends its own
  // direction, which ends the copy towards the server.
  const auto spliced = relay::Splice(stream, **server, relay::LocalEnd::CloseRelay,
                                     [] { base::log::Printf("[agent] ssh session ended"); });
  if (!spliced) base::log::Printf("[agent] ssh session failed: {}", spliced.error().text());
}

}  // namespace velto::agent
