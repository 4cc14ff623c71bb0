#pragma once
// A relay stream joined to a local connection (an SSH server, an SSH client) for the length of one
// session, bytes copied both ways as they come.
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/stream.h"

namespace velto::relay {

// What the relay is told when the local side stops sending.
enum class LocalEnd {
  CloseRelay,  // the relay stream's sending direction is closed, so the relay sees the end at once
  KeepRelay,   // the relay stream stays writable; it ends with its connection
};

// How many bytes each side sent the other.
struct Spliced {
  std::uint64_t from_relay = 0;
  std::uint64_t from_local = 0;
};

// Copies relay to local on the calling thread and local to relay on a thread of its own, and
// returns once both copies are over and that thread is joined, with what went across. The session
// ends at the first end of either direction (its source's end or any failure): on_end runs once,
// then local is aborted, which ends the copy from local; the copy from relay ends only when the
// relay stream ends or fails. Fails, with local aborted and nothing copied, when the second thread
// cannot start.
base::Result<Spliced> Splice(base::Stream& relay, base::Stream& local, LocalEnd local_end,
                             const std::function<void()>& on_end = {});

}  // namespace velto::relay
