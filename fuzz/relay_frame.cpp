// Relay streams as the relay may send them: framed messages, the envelope first, then the
// answers to registration and heartbeat. Whatever is read as an envelope writes back and reads
// again as the same envelope.
#include "byte_stream.h"
#include "relay/frame.h"
#include "relay/messages.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::ByteStream stream(fuzz::AsText(data + 1, size - 1), data[0]);
  for (int message = 0; message < 16; ++message) {
    auto body = relay::ReadMsg(stream);
    if (!body) break;
    (void)relay::RegisterResponse::Decode(*body);
    (void)relay::HeartbeatResponse::Decode(*body);
    auto envelope = relay::Envelope::Decode(*body);
    if (!envelope) continue;
    auto payload = base::json::Parse(envelope->Payload.empty() ? "null" : envelope->Payload);
    if (!payload) continue;
    fuzz::ByteStream written("", 1);
    if (!relay::WriteEnvelope(written, envelope->Type, *payload)) continue;
    const std::string bytes = written.written();
    fuzz::ByteStream again(bytes, bytes.size());
    auto reread = relay::ReadMsg(again);
    if (!reread) __builtin_trap();
    auto same = relay::Envelope::Decode(*reread);
    if (!same || same->Type != envelope->Type) __builtin_trap();
  }
  return 0;
}
