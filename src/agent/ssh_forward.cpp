#include "agent/ssh_forward.h"

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <exception>
#include <thread>

#include "base/log.h"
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

}  // namespace

void handleSSHRequest(base::Stream& stream) {
  const std::string address = SshAddress();
  auto server = platform::DialTcp(address, kDialTimeout);
  if (!server) {
    base::log::Printf("[agent] ssh dial {}: {}", address, server.error().text());
    return;
  }
  base::log::Printf("[agent] ssh session started");
  // No half-close is passed on: the end of either direction ends the connection to the server.
  std::once_flag ended;
  const auto end_session = [&] {
    std::call_once(ended, [&] {
      base::log::Printf("[agent] ssh session ended");
      (*server)->Abort();
    });
  };
  std::jthread to_relay;
  try {
    to_relay = std::jthread([&] {
      std::array<char, kCopyBuffer> buffer;
      (void)base::Copy(stream, **server, buffer);
      end_session();
      // Nothing writes to the stream any more, so its sending direction can be closed; the relay
      // then reads the end of the stream and ends its own direction, which ends the copy below.
      (void)stream.Close();
    });
  } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc for the thread's state
    base::log::Printf("[agent] ssh session failed: cannot start a thread: {}", e.what());
    (*server)->Abort();
    return;
  }
  // The other direction is copied on the stream's own thread.
  std::array<char, kCopyBuffer> buffer;
  (void)base::Copy(**server, stream, buffer);
  end_session();
}

}  // namespace velto::agent
