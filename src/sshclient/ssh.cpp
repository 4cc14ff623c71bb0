#include "sshclient/ssh.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "env/variables.h"
#include "keystore/keystore.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "sshclient/connect.h"
#include "sshclient/forward.h"
#include "sshclient/resolve.h"
#include "sshclient/ssh_program.h"
#include "sshclient/tunnel.h"

namespace velto::sshclient {
namespace {

using Clock = std::chrono::steady_clock;

// Opening the stream waits for the relay as long as it takes.
constexpr auto kNoLimit = std::chrono::hours(24 * 365);

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Our own known-hosts file, next to the configuration.
base::Result<std::string> KnownHostsFile() {
  auto dir = config::Dir();
  if (!dir) return std::unexpected(dir.error());
  return platform::JoinPath(*dir, "known_hosts");
}

// Owns the relay connection and closes it on every way out.
struct RelayConnection {
  std::unique_ptr<transport::DeviceConn> conn;
  ~RelayConnection() { (void)conn->Close(); }
};

// The forwarding task with its loopback listener. Ending it closes the relay connection first:
// that is what ends the copy from the tunnel.
class Forwarding {
 public:
  Forwarding(transport::DeviceConn& conn, base::Stream& tunnel,
             std::unique_ptr<platform::TcpListener> listener)
      : conn_(conn),
        listener_(std::move(listener)),
        task_([this, &tunnel] { forwarded_ = ForwardOneConnection(*listener_, tunnel); }) {}
  ~Forwarding() { (void)Finish(); }
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;

  std::uint16_t port() const { return listener_->port(); }

  // Ends the forwarding and says what went through it.
  Forwarded Finish() {
    (void)conn_.Close();
    listener_->Close();  // in case ssh never connected
    if (task_.joinable()) task_.join();
    return forwarded_;
  }

 private:
  transport::DeviceConn& conn_;
  std::unique_ptr<platform::TcpListener> listener_;
  Forwarded forwarded_;  // written by the task, read once it is joined
  std::jthread task_;
};

// ssh's own words for a tunnel that closes before the device said anything ("Connection closed by
// remote host", exit status 255) do not point at the cause: the device's agent found no SSH
// server to join the tunnel to.
base::Status SshFailure(const platform::ExitStatus& status, const Forwarded& forwarded,
                        std::string_view device) {
  if (forwarded.connected && forwarded.from_tunnel == 0) {
    return base::Failf(
        "the device accepted the connection, but nothing answered on its SSH port — is an SSH "
        "server running on {}?",
        device);
  }
  return base::Fail(status.Text());
}

}  // namespace

base::Status Run(const std::vector<std::string>& args, const std::string& user,
                 std::string_view proxy_url) {
  const Clock::time_point start = Clock::now();
  const std::string& device = args.at(0);

  auto cfg = config::LoadEnrolled();
  if (!cfg) return std::unexpected(cfg.error());
  auto credentials = keystore::LoadTLS(cfg->DeviceID);
  if (!credentials) return std::unexpected(credentials.error());
  auto proxy = transport::ParseProxyUrl(proxy_url.empty() ? env::Proxy() : std::string(proxy_url));
  if (!proxy) return std::unexpected(proxy.error());
  auto device_id = resolveDevice(*cfg, device);
  if (!device_id) return std::unexpected(device_id.error());

  // Standard output carries the remote program's bytes alone, so that they can be redirected whole.
  fmt::print(stderr, "Connecting to {} ({}) via {} ...\n", device, device_id->substr(0, 8),
             cfg->RelayURL);

  const tls::ClientConfig quic{.credentials = *credentials, .server_name = "", .alpn = "velto/ssh"};
  const tls::ClientConfig wss{.credentials = *credentials, .server_name = "", .alpn = ""};
  auto link = probeSSHConnect(cfg->RelayURL, quic, wss, *proxy);
  if (!link) return base::Wrap("dial relay: ", link.error());
  const RelayConnection relay{std::move(link->conn)};

  auto stream = relay.conn->OpenStreamSync(kNoLimit);
  if (!stream) return base::Wrap("open stream: ", stream.error());
  if (auto dialled = DialTunnel(**stream, *device_id, device); !dialled) return dialled;
  const auto tunnel_time = Since(start);

  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) return base::Wrap("local listener: ", listener.error());
  // ssh may connect before the task is in Accept: the socket listens already, so the connection
  // waits in its backlog.
  Forwarding forwarding(*relay.conn, **stream, std::move(*listener));

  auto ssh = platform::FindProgram("ssh");
  if (!ssh) return base::Fail("ssh not found in PATH");
  auto known_hosts = KnownHostsFile();
  if (!known_hosts) return std::unexpected(known_hosts.error());
  const SshTarget target{.port = forwarding.port(),
                         .host_key_alias = *device_id,
                         .known_hosts_file = *known_hosts,
                         .identity = env::SshIdentity(),
                         .user = user,
                         .remote_command = {args.begin() + 1, args.end()}};
  ElapsedOnce first_output(start);
  const auto status = RunSsh(*ssh, SshArguments(target), first_output);

  fmt::print(stderr, "ttfs_tunnel_ms={} ttfs_ms={} device={} transport={}\n", tunnel_time.count(),
             first_output.elapsed().count(), device, link->transport);
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return SshFailure(*status, forwarding.Finish(), device);
  return base::Ok();
}

}  // namespace velto::sshclient
