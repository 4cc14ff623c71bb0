#include "agent/inbound.h"

#include <optional>
#include <utility>

#include "agent/http_forward.h"
#include "agent/ssh_forward.h"
#include "agent/stream_deadlines.h"
#include "agent/task_pool.h"
#include "base/log.h"
#include "base/text.h"
#include "batch/handler.h"
#include "services/ports.h"
#include "relay/frame.h"
#include "relay/messages.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;

// How long a restart waits for the relay to take its answer.
constexpr auto kAnswerReadLimit = 2s;
// How long a task thread without a stream waits for the next one before it ends.
constexpr auto kIdleLinger = 10s;

// Waits, at most kAnswerReadLimit, until the peer ends its side of the stream, as the relay does
// once it has read the answer. A connection dropped sooner can take the answer with it: a QUIC
// peer may throw away stream data it has received but not yet read when the connection closes.
void WaitForPeerClose(base::Stream& stream, StreamDeadlines& deadlines) {
  const auto guard = deadlines.Arm(stream, kAnswerReadLimit);
  char discard[256];
  while (stream.Read(discard)) {
  }
}

// The envelope that opens the stream, or nothing (logged) when it is unusable or late.
std::optional<relay::Envelope> ReadEnvelope(base::Stream& stream, StreamDeadlines& deadlines,
                                            std::chrono::milliseconds limit) {
  auto guard = deadlines.Arm(stream, limit);
  auto envelope = relay::ReadMsg<relay::Envelope>(stream);
  if (!guard.Disarm()) {
    base::log::Printf("[agent] inbound read: no envelope within {}", base::FormatDuration(limit));
    return std::nullopt;
  }
  if (!envelope) {
    base::log::Printf("[agent] inbound read: {}", envelope.error().text());
    return std::nullopt;
  }
  return std::move(*envelope);
}

// Runs the handler the envelope's type names on the rest of the stream. conn is the connection the
// stream came on ("agent-restart" drops it so the run loop reconnects).
// What the tasks of one connection share.
struct Shared {
  const std::shared_ptr<transport::DeviceConn>& conn;
  StreamDeadlines& deadlines;
  ServiceShares& service_shares;
  std::chrono::milliseconds envelope_limit;
  std::stop_token stop;
};

void Dispatch(base::Stream& stream, const relay::Envelope& envelope, const Shared& shared) {
  const std::shared_ptr<transport::DeviceConn>& conn = shared.conn;
  StreamDeadlines& deadlines = shared.deadlines;
  if (envelope.Type == relay::type::kHttpRequest) {
    handleHTTPRequest(stream, envelope.Payload, services::PortForService, shared.stop,
                      &shared.service_shares);
  } else if (envelope.Type == relay::type::kSshRequest) {
    handleSSHRequest(stream);
  } else if (envelope.Type == relay::type::kBatchCommand) {
    // Dropping the connection after the answer makes the run loop reconnect: that is the restart.
    const std::weak_ptr<transport::DeviceConn> weak = conn;
    batch::HandleBatchCommand(stream, envelope.Payload, [&stream, &deadlines, weak] {
      WaitForPeerClose(stream, deadlines);
      if (auto c = weak.lock()) (void)c->Close();
    });
  } else {
    base::log::Printf("[agent] unknown inbound type: {}", base::Quote(envelope.Type));
  }
}

// Serves one stream from its envelope to its end.
void HandleInboundStream(base::Stream& stream, const Shared& shared) {
  if (const auto envelope = ReadEnvelope(stream, shared.deadlines, shared.envelope_limit)) {
    Dispatch(stream, *envelope, shared);
  }
}

// A task's stream, closed when the task lets go of it rather than when the handler returns: the
// pool drops a finished task only once its thread counts as waiting, so a relay that sees the end
// and opens its next stream at once finds that thread free instead of waiting for one.
class ClosedOnRelease {
 public:
  explicit ClosedOnRelease(std::unique_ptr<base::Stream> stream) : stream_(std::move(stream)) {}
  ClosedOnRelease(ClosedOnRelease&&) = default;
  ClosedOnRelease& operator=(ClosedOnRelease&&) = delete;
  ~ClosedOnRelease() {
    if (stream_) (void)stream_->Close();
  }
  base::Stream& operator*() const { return *stream_; }

 private:
  std::unique_ptr<base::Stream> stream_;
};

// Logs the first refusal of a burst only: while the system has no thread to give, every stream the
// relay opens would otherwise write a line.
class RefusalLog {
 public:
  void Refused(const base::Error& why) {
    if (std::exchange(in_burst_, true)) return;
    base::log::Printf(
        "[agent] inbound stream refused: {} (further refusals unlogged until a stream is served)",
        why.text());
  }
  void Served() { in_burst_ = false; }

 private:
  bool in_burst_ = false;
};

}  // namespace

base::Error acceptInbound(const std::shared_ptr<transport::DeviceConn>& conn,
                          const InboundLimits& limits, std::stop_token stop) {
  auto deadlines = StreamDeadlines::Start();
  if (!deadlines) return base::Error::Wrap("accept inbound: ", deadlines.error());
  ServiceShares service_shares(limits.service_share);
  const Shared shared{conn, **deadlines, service_shares, limits.envelope_read, stop};
  // Declared after what its tasks share: they use it until joined.
  TaskPool tasks(limits.max_streams, kIdleLinger);
  RefusalLog refusals;
  while (true) {
    auto accepted = conn->AcceptStream();
    if (!accepted) return base::Error::Wrap("accept inbound: ", accepted.error());
    base::Stream& stream = **accepted;
    // The task owns its stream; what it shares outlives it, for the pool joins it first.
    Task task = [owned = ClosedOnRelease(std::move(*accepted)), &shared] {
      HandleInboundStream(*owned, shared);
    };
    if (auto started = tasks.Run(task); !started) {
      refusals.Refused(started.error());
      stream.Abort();
    } else {
      refusals.Served();
    }
  }
}

}  // namespace velto::agent
