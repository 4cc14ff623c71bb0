/*
 * Opens one relay connection and tells how it went: the options given to DialRelay carry the WSS
 * address, dial function and proxy, plus callbacks that log a slow or failed QUIC attempt. On
 * success the name of the transport picks the log line and goes into the status record before the
 * connection is handed to the caller. A failed dial returns its error and leaves the record as it
 * was.
 */
#include "agent/probe.h"

#include "base/log.h"
#include "base/text.h"
#include "status/status.h"
#include "transport/dial.h"

namespace velto::agent {

base::Result<std::unique_ptr<transport::DeviceConn>> probeAndConnect(std::string_view relay_addr,
                                                                     const TLSSettings& settings,
                                                                     std::stop_token stop) {
  const transport::RelayDialOptions options{
      .quic_timers = {},
      .wss_url = transport::relayAddrToWSSURL(relay_addr),
      .dial_wss = transport::DialWSS,
      .on_quic_failed =
          [](const base::Error& why) {
            base::log::Printf("[transport] QUIC unavailable ({}) — falling back to WSS",
                              why.text());
          },
      .stop = std::move(stop),
      .on_quic_slow =
          [] {
            // The second duration is what remains of the QUIC limit: 3 s less the 1 s already gone
            // leaves 2 s.
            base::log::Printf(
                "[transport] no QUIC answer after {} — WSS next if none comes within {}",
                base::FormatDuration(transport::kQUICSlowNotice),
                base::FormatDuration(transport::kQUICDialLimit - transport::kQUICSlowNotice));
          },
      .proxy = settings.proxy,
  };
  auto dialled = transport::DialRelay(relay_addr, settings.quic, settings.wss, options);
  if (!dialled) return std::unexpected(dialled.error());
  if (dialled->transport == "quic") {
    base::log::Printf("[transport] QUIC connected");
  } else {
    base::log::Printf("[transport] WSS connected to {}{}", options.wss_url,
                      settings.proxy ? " through proxy " + settings.proxy->Address() : "");
  }
  status::SetTransport(dialled->transport);
  return std::move(dialled->conn);
}

}  // namespace velto::agent
