#include "agent/inbound.h"

#include <chrono>
#include <thread>

#include "agent/http_forward.h"
#include "agent/ssh_forward.h"
#include "agent/task_threads.h"
#include "base/log.h"
#include "base/sync.h"
#include "batch/handler.h"
#include "relay/frame.h"
#include "relay/messages.h"

namespace velto::agent {
namespace {

// How long a restart waits for the relay to take its answer.
constexpr auto kAnswerReadLimit = std::chrono::seconds(2);

// Waits, at most limit, until the peer ends its side of the stream, as the relay does once it has
// read the answer. A connection dropped sooner can take the answer with it: a QUIC peer may throw
// away stream data it has received but not yet read when the connection closes.
void WaitForPeerClose(base::Stream& stream, std::chrono::milliseconds limit) {
  base::Signal ended;
  const std::jthread watchdog([&] {
    if (!ended.WaitFor(limit)) stream.Abort();
  });
  char discard[256];
  while (stream.Read(discard)) {
  }
  ended.Fire();
}

}  // namespace

base::Error acceptInbound(const std::shared_ptr<transport::DeviceConn>& conn) {
  while (true) {
    auto stream = conn->AcceptStream();
    if (!stream) return base::Error::Wrap("accept inbound: ", stream.error());
    // The task owns its stream and shares the connection, so it may outlive this loop.
    runTask([stream = std::move(*stream), conn]() mutable { handleInboundStream(std::move(stream), conn); });
  }
}

void handleInboundStream(std::unique_ptr<base::Stream> stream, const std::shared_ptr<transport::DeviceConn>& conn) {
  auto envelope = relay::ReadMsg<relay::Envelope>(*stream);
  if (!envelope) {
    base::log::Printf("[agent] inbound read: {}", envelope.error().text());
  } else if (envelope->Type == "http_request") {
    handleHTTPRequest(*stream, envelope->Payload);
  } else if (envelope->Type == "ssh_request") {
    handleSSHRequest(*stream);
  } else if (envelope->Type == "batch_command") {
    // Dropping the connection after the answer makes the run loop reconnect: that is the restart.
    const std::weak_ptr<transport::DeviceConn> weak = conn;
    batch::HandleBatchCommand(*stream, envelope->Payload, [&stream, weak] {
      WaitForPeerClose(*stream, kAnswerReadLimit);
      if (auto c = weak.lock()) (void)c->Close();
    });
  } else {
    base::log::Printf("[agent] unknown inbound type: {}", envelope->Type);
  }
  (void)stream->Close();
}

}  // namespace velto::agent
