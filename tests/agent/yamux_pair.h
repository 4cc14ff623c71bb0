#pragma once
// A relay connection over a real yamux session on loopback TCP: the agent's DeviceConn on the
// client end, the relay's session on the server end (which gives up after 30 s, so a test that
// goes wrong fails instead of hanging).
#include <memory>
#include <stdexcept>

#include "support/tcp_pair.h"
#include "transport/wss.h"
#include "transport/yamux/session.h"

namespace velto::agent {

struct YamuxPair {
  std::shared_ptr<transport::DeviceConn> agent;
  std::unique_ptr<transport::yamux::Session> relay;
};

inline YamuxPair ConnectYamux() {
  auto pair = test_support::ConnectedPair();
  auto agent =
      transport::yamux::Session::Start(std::move(pair.near), transport::yamux::Role::Client, {});
  auto relay =
      transport::yamux::Session::Start(std::move(pair.far), transport::yamux::Role::Server, {});
  if (!agent || !relay) throw std::runtime_error("yamux sessions did not start");
  return {std::make_shared<transport::yamuxConn>(std::move(*agent)), std::move(*relay)};
}

}  // namespace velto::agent
