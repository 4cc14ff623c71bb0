#pragma once
// The "ssh_dial" exchange on a fresh relay stream: after a positive answer the stream carries the
// target device's SSH connection, byte for byte.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"

namespace velto::sshclient {

// Asks the relay for a tunnel to device_id and waits for its answer. A refusal becomes the
// message of sshTunnelError for device, the name the user typed.
base::Status DialTunnel(base::Stream& stream, std::string_view device_id, std::string_view device);

// What the user sees when the relay refuses a tunnel, chosen by the relay's reason.
base::Error sshTunnelError(std::string_view device, std::string_view relay_text);

}  // namespace velto::sshclient
