#include "agent/inbound.h"

#include <thread>

#include "agent/http_forward.h"
#include "agent/ssh_forward.h"
#include "base/log.h"
#include "batch/handler.h"
#include "relay/frame.h"
#include "relay/messages.h"

namespace velto::agent {

base::Error acceptInbound(const std::shared_ptr<transport::DeviceConn>& conn) {
  while (true) {
    auto stream = conn->AcceptStream();
    if (!stream) return base::Error::Wrap("accept inbound: ", stream.error());
    // The task owns its stream and shares the connection, so it may outlive this loop.
    std::thread(handleInboundStream, std::move(*stream), conn).detach();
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
    batch::HandleBatchCommand(*stream, envelope->Payload, [weak] {
      if (auto c = weak.lock()) (void)c->Close();
    });
  } else {
    base::log::Printf("[agent] unknown inbound type: {}", envelope->Type);
  }
  (void)stream->Close();
}

}  // namespace velto::agent
