#include "transport/dial.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/sync.h"

namespace velto::transport {
namespace {

// Calls tell once the QUIC dial has gone on for kQUICSlowNotice; ending it first says nothing.
class SlowNotice {
 public:
  explicit SlowNotice(const std::function<void()>& tell) {
    if (!tell) return;
    try {
      thread_ = std::jthread([tell](std::stop_token stop) {
        if (base::SleepFor(stop, kQUICSlowNotice)) tell();
      });
    } catch (const std::system_error&) {
      // Without a thread the notice is left out; the dial itself goes on as ever.
    }
  }

 private:
  std::jthread thread_;  // stopped and joined when the dial ends
};

}  // namespace

base::Result<RelayConnection> DialRelay(std::string_view relay_addr, const tls::ClientConfig& quic,
                                        const tls::ClientConfig& wss,
                                        const RelayDialOptions& options) {
  auto quic_conn = [&] {
    const SlowNotice notice(options.on_quic_slow);
    return quic::Dial(relay_addr, quic, kQUICDialLimit, options.quic_timers, options.stop);
  }();
  if (quic_conn) return RelayConnection{quic::WrapQUIC(std::move(*quic_conn)), "quic"};
  if (options.stop.stop_requested()) return std::unexpected(quic_conn.error());
  if (options.on_quic_failed) options.on_quic_failed(quic_conn.error());
  auto wss_conn = options.dial_wss(options.wss_url, wss,
                                   WssDialOptions{.stop = options.stop, .proxy = options.proxy});
  if (!wss_conn)
    return base::Failf("QUIC: {}; WSS: {}", quic_conn.error().text(), wss_conn.error().text());
  return RelayConnection{std::move(*wss_conn), "wss"};
}

}  // namespace velto::transport
