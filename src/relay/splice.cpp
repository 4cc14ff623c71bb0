#include "relay/splice.h"

#include <array>
#include <exception>
#include <mutex>
#include <thread>

namespace velto::relay {
namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

// How a direction ends makes no difference: the session is over either way.
std::uint64_t CopyInto(base::Stream& dst, base::Stream& src) {
  std::array<char, kCopyBuffer> buffer;
  return base::Copy(dst, src, buffer).bytes;
}

}  // namespace

base::Result<Spliced> Splice(base::Stream& relay, base::Stream& local, LocalEnd local_end,
                             const std::function<void()>& on_end) {
  Spliced spliced;
  std::once_flag ended;
  const auto end_session = [&] {
    std::call_once(ended, [&] {
      if (on_end) on_end();
      local.Abort();
    });
  };
  std::jthread from_local;
  try {
    from_local = std::jthread([&] {
      spliced.from_local = CopyInto(relay, local);
      end_session();
      // Nothing writes to the relay stream any more, so its sending direction may be closed.
      if (local_end == LocalEnd::CloseRelay) (void)relay.Close();
    });
  } catch (
      const std::exception& e) {  // std::system_error, or std::bad_alloc for the thread's state
    local.Abort();
    return base::Failf("cannot start a thread: {}", e.what());
  }
  spliced.from_relay = CopyInto(local, relay);
  end_session();
  from_local.join();
  return spliced;
}

}  // namespace velto::relay
