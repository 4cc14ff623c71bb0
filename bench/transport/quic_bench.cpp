// QUIC: our ngtcp2 client and quic-go's client against the same quic-go server.
#include "bench/transport/bench.h"
#include "transport/quic/connection.h"
#include "transport/quic_fixture.h"

namespace velto::bench {
namespace {

using namespace std::chrono_literals;

// Our client's figures come first, then the same vector is handed to the reference and in-process
// runs. A step that fails returns its error at once, so a caller never gets partial figures.
base::Result<std::vector<Figure>> RunQuic(const Workload& w) {
  auto peer = transport::testing::QuicPeer::Start();
  if (!peer) return std::unexpected(peer.error());
  std::vector<Figure> figures;
  {
    // conn lives only in this block, so it is destroyed before the reference client runs, while
    // peer stays up to serve that client.
    auto conn = transport::quic::Dial((*peer)->address(), (*peer)->Config(), 3s);
    if (!conn) return std::unexpected(conn.error());
    auto ours = Measure([&] { return (*conn)->OpenStreamSync(10s); }, w);
    if (!ours) return std::unexpected(ours.error());
    figures = std::move(*ours);
  }
  std::vector<std::string> reference{"-quic", (*peer)->address()};
  const auto flags = (*peer)->ClientFlags();
  reference.insert(reference.end(), flags.begin(), flags.end());
  if (auto measured = MeasureReference(reference, w, figures); !measured)
    return std::unexpected(measured.error());
  if (auto measured = MeasureInProcess("quic", w, figures); !measured)
    return std::unexpected(measured.error());
  return figures;
}

// Initialising this constant is what registers the suite; its value is not read here.
const bool registered = RegisterSuite(
    "quic", "QUIC: ngtcp2 client (ours) vs quic-go client, against a quic-go server", RunQuic);

}  // namespace
}  // namespace velto::bench
