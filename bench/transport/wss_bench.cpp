// WSS + yamux: our client and the Go client (gorilla/websocket + hashicorp/yamux over crypto/tls)
// against the same Go WSS endpoint.
#include "bench/transport/bench.h"
#include "transport/wss.h"
#include "transport/wss_fixture.h"

namespace velto::bench {
namespace {

using namespace std::chrono_literals;
using transport::testing::WssPeer;

// peer is declared first and so destroyed last, which keeps the endpoint up through all three
// measurements. An error from any of them discards the figures gathered so far.
base::Result<std::vector<Figure>> RunWss(const Workload& w) {
  auto peer = WssPeer::Start();
  if (!peer) return std::unexpected(peer.error());
  const std::string url = (*peer)->Url("/ws/agent");
  std::vector<Figure> figures;
  {
    auto conn = transport::DialWSS(url, WssPeer::Config());
    if (!conn) return std::unexpected(conn.error());
    // The connection is dialled before Measure is called, so the callback only opens streams on
    // it, each waiting at most 10 s, and the dial stays out of the figures.
    auto ours = Measure([&] { return (*conn)->OpenStreamSync(10s); }, w);
    if (!ours) return std::unexpected(ours.error());
    figures = std::move(*ours);
  }
  // The reference client gets the same url as ours, so both reach the same endpoint and path.
  std::vector<std::string> reference{"-url", url};
  const auto flags = (*peer)->ClientFlags();
  reference.insert(reference.end(), flags.begin(), flags.end());
  if (auto measured = MeasureReference(reference, w, figures); !measured)
    return std::unexpected(measured.error());
  if (auto measured = MeasureInProcess("wss", w, figures); !measured)
    return std::unexpected(measured.error());
  return figures;
}

const bool registered = RegisterSuite(
    "wss",
    "WSS + yamux: our client vs gorilla/websocket + hashicorp/yamux, against a Go WSS endpoint",
    RunWss);

}  // namespace
}  // namespace velto::bench
