// A local service that takes requests and never answers, end to end: its requests may hold only a
// share of the connection's streams, so that SSH and the other services keep answering, and a
// request its client gives up on ends at the service too, so that its stream is free again.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "e2e/e2e.h"
#include "support/sshd.h"
#include "transport/device_conn.h"

namespace velto::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Requests the clients send at once, more than the agent lets the relay open at once.
constexpr int kRequests = 110;
// How long each client waits for an answer before it gives up.
constexpr auto kClientPatience = 2s;

// Accepts connections on port and reads whatever comes, never writing a byte; counts the
// connections the other side has not closed yet.
class HungService {
 public:
  explicit HungService(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    int reuse = 1;
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 512) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("hung service: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~HungService() {
    thread_.request_stop();
    thread_.join();
    for (const pollfd& p : fds_) ::close(p.fd);
  }
  HungService(const HungService&) = delete;
  HungService& operator=(const HungService&) = delete;

  int port() const { return port_; }
  int open() const { return open_.load(); }
  int accepted() const { return accepted_.load(); }

 private:
  void Serve(const std::stop_token& stop) {
    fds_.push_back({listener_, POLLIN, 0});
    while (!stop.stop_requested()) {
      if (::poll(fds_.data(), fds_.size(), 50) <= 0) continue;
      for (std::size_t i = fds_.size(); i-- > 1;) {
        if (fds_[i].revents == 0) continue;
        char discard[4096];
        if (::read(fds_[i].fd, discard, sizeof discard) > 0) continue;
        ::close(fds_[i].fd);
        fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
        --open_;
      }
      if (fds_[0].revents != 0) {
        if (const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
          fds_.push_back({fd, POLLIN, 0});
          ++open_;
          ++accepted_;
        }
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::vector<pollfd> fds_;  // the listener first; only the service's thread touches it
  std::atomic<int> open_ = 0;
  std::atomic<int> accepted_ = 0;
  std::jthread thread_;
};

// What became of the clients of the hung service.
struct Outcomes {
  std::mutex mutex;
  int gave_up = 0;
  std::vector<std::string> answers;  // status and body of every answer
};

class HungServiceTest : public AgentTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HungServiceTest, HoldsOnlyItsShareAndLetsGoOfAbandonedRequests) {
  // The agent forwards to the services' own ports only: the hung one takes ollama's, and the
  // relay's fake jupyter answers on jupyter's.
  std::vector<std::string> flags = {"-fake", "jupyter=8888"};
  if (GetParam() == std::string("wss")) flags.push_back("-quic-blocked");
  StartRelay(flags);
  Enroll();
  HungService hung(11434);
  test_support::Sshd sshd;
  StartAgent({{"VELTO_SSH_ADDR", fmt::format("127.0.0.1:{}", sshd.port())}});
  ASSERT_EQ(relay->AgentConnections(0).at(0).at("transport"), GetParam());
  const std::string device = "/d/" + home->device_id();

  Outcomes outcomes;
  std::vector<std::jthread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client gateway("127.0.0.1", relay->port("gateway"));
      gateway.set_read_timeout(kClientPatience);
      const auto result = gateway.Get(fmt::format("{}/ollama/hang/{}", device, i));
      std::lock_guard lock(outcomes.mutex);
      if (result) {
        outcomes.answers.push_back(fmt::format("{} {}", result->status, result->body));
      } else {
        ++outcomes.gave_up;
      }
    });
  }
  // While the hung service holds what it may, the device still answers for everything else.
  for (const auto until = Clock::now() + 1500ms; hung.open() < 50 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(hung.open(), 50) << "the requests did not reach the hung service";
  httplib::Client gateway("127.0.0.1", relay->port("gateway"));
  gateway.set_read_timeout(10s);
  const auto answer = gateway.Get(device + "/jupyter/echo");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200) << answer->body;
  const auto [ssh, ssh_ended] =
      Raw({Framed(R"({"payload":{},"type":"ssh_request"})"), "SSH-2.0-velto_e2e\r\n"}, false, 5);
  EXPECT_TRUE(ssh.starts_with("SSH-2.0-OpenSSH")) << ssh.substr(0, 80);

  for (auto& client : clients) client.join();
  const auto all_gave_up = Clock::now();
  // Those beyond the share were told so at once; the others waited until their clients gave up.
  EXPECT_LE(hung.accepted(), static_cast<int>(transport::kMaxIncomingStreams * 3 / 4));
  EXPECT_EQ(outcomes.gave_up + static_cast<int>(outcomes.answers.size()), kRequests);
  EXPECT_EQ(outcomes.gave_up, hung.accepted());
  for (const std::string& busy : outcomes.answers)
    EXPECT_TRUE(busy.starts_with("502 ollama is busy: ")) << busy;

  // The relay resets the streams its clients gave up on, and the agent ends their local requests.
  while (hung.open() > 0 && Clock::now() - all_gave_up < 10s) std::this_thread::sleep_for(10ms);
  const auto let_go = Clock::now() - all_gave_up;
  EXPECT_EQ(hung.open(), 0);
  EXPECT_LT(let_go, 3s) << "measured "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(let_go).count()
                        << " ms";
  std::cout << "[ measured ] abandoned requests ended at the service "
            << std::chrono::duration_cast<std::chrono::milliseconds>(let_go).count()
            << " ms after their clients left\n";
  EXPECT_TRUE(agent->WaitForOutput("given up by the relay", 5s));

  // The share is whole again: a new request reaches the service instead of being told it is busy.
  const int before = hung.accepted();
  gateway.set_read_timeout(1s);
  EXPECT_FALSE(gateway.Get(device + "/ollama/hang/again"));
  EXPECT_EQ(hung.accepted(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, HungServiceTest, ::testing::Values("quic", "wss"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace velto::e2e
