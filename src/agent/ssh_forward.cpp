#include "agent/ssh_forward.h"

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "platform/environment.h"
#include "platform/net.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 5s;
constexpr std::size_t kCopyBuffer = 32 * 1024;

// Read at every request, used exactly as given.
std::string SshAddress() {
  const std::string address = platform::GetEnvironment("VELTO_SSH_ADDR").value_or("");
  return !address.empty() ? address : "localhost:22";
}

// Copies until src ends or a read or write fails, then reports on done. Closes nothing itself.
std::jthread StartCopier(base::Stream& dst, base::Stream& src, base::Channel<bool>& done) {
  return std::jthread([&dst, &src, &done] {
    std::array<char, kCopyBuffer> buffer;
    (void)base::Copy(dst, src, buffer);
    done.TrySend(true);  // room for both copiers: never blocks
  });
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
  base::Channel<bool> done(2);
  std::jthread to_relay = StartCopier(stream, **server, done);
  std::jthread to_server = StartCopier(**server, stream, done);
  done.Receive();
  base::log::Printf("[agent] ssh session ended");

  // No half-close is passed on: the end of either direction ends the connection to the server.
  (*server)->Abort();
  // Once nothing writes to the stream any more its sending direction can be closed; the relay then
  // reads the end of the stream and ends its own direction, which ends the last copier's read.
  to_relay.join();
  (void)stream.Close();
  to_server.join();
}

}  // namespace velto::agent
