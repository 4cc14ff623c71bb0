/*
 * Opens a tunnel with one request and one answer on a relay stream. DialTunnel sends the device id
 * and reads the ack; when the ack is negative, its reason text goes to sshTunnelError, which picks
 * the user's message by substring.
 */
#include "sshclient/tunnel.h"

#include <fmt/format.h>

#include "base/text.h"
#include "relay/frame.h"
#include "relay/messages.h"

namespace velto::sshclient {
namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

base::Status DialTunnel(base::Stream& stream, std::string_view device_id, std::string_view device) {
  base::json::Value payload = base::json::Value::object();
  payload["deviceId"] = device_id;
  // The prefixes tell the two halves of the exchange apart: "ssh_dial: " means the request was not
  // written, "read ack: " that no usable answer came back.
  if (auto written = relay::WriteEnvelope(stream, relay::type::kSshDial, payload); !written) {
    return base::Wrap("ssh_dial: ", written.error());
  }
  auto ack = relay::ReadMsg<relay::SshDialAck>(stream);
  if (!ack) return base::Wrap("read ack: ", ack.error());
  if (!ack->OK) return std::unexpected(sshTunnelError(device, ack->Error));
  return base::Ok();
}

// The first matching group wins, so "access denied: device not found" reports denied access, not a
// missing device. Matching is case-sensitive: "Not Found" falls through to the last line, which
// passes the relay's text on.
base::Error sshTunnelError(std::string_view device, std::string_view relay_text) {
  if (ContainsAny(relay_text, {"not online", "velto up"})) {
    return base::Error(fmt::format(
        "device {} is not online\n\nRun on the target machine:\n  velto up", base::Quote(device)));
  }
  if (ContainsAny(relay_text, {"access denied", "not in the same org", "not approved"})) {
    return base::Error(fmt::format(
        "SSH access denied: {}\n\nCheck device enrollment status in the dashboard.", relay_text));
  }
  if (ContainsAny(relay_text, {"not found"})) {
    return base::Error(fmt::format(
        "device {} not found — verify the device slug with: velto devices", base::Quote(device)));
  }
  return base::Error(fmt::format("tunnel error: {}", relay_text));
}

}  // namespace velto::sshclient
