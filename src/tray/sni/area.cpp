#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "tray/headless_area.h"
#include "tray/sni/area.h"
#include "tray/sni/session.h"

namespace velto::tray::sni {
namespace {

// A descriptor other threads make readable to wake the backend's thread.
class Wakeup {
 public:
  Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error_(fd_ < 0 ? errno : 0) {}
  ~Wakeup() {
    if (fd_ >= 0) close(fd_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  int fd() const { return fd_; }
  // Why there is no descriptor, when there is none.
  int error() const { return error_; }
  // A full counter wakes the reader already: a write that would block has nothing to add.
  void Signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(fd_, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = read(fd_, &count, sizeof count);
  }

 private:
  const int fd_;
  const int error_;
};

class StatusNotifierArea final : public ModelledArea {
 public:
  explicit StatusNotifierArea(std::string address) : address_(std::move(address)) {}

  void Run(const Handlers& handlers) override {
    bool greeted = false;
    if (auto session = Connect(handlers)) {
      session->Serve(wake_.fd(), [&] { return Woken(*session); });
      greeted = session->greeted();
    }
    // Without the bus the agent goes on all the same, and Quit still ends it.
    idle_.Run(greeted ? Handlers{.ready = [] {}, .clicked = handlers.clicked} : handlers);
  }

  void Quit() override {
    quitting_ = true;
    wake_.Signal();
    idle_.Quit();
  }

 protected:
  void Changed(Change what) override {
    pending_ |= 1u << static_cast<unsigned>(what);
    wake_.Signal();
  }

 private:
  std::unique_ptr<sni::Session> Connect(const Handlers& handlers) const {
    if (quitting_) return nullptr;
    if (address_.empty()) {
      base::log::Printf(
          "tray: no session bus (DBUS_SESSION_BUS_ADDRESS is not set); the agent runs without an "
          "icon");
      return nullptr;
    }
    if (wake_.fd() < 0) {
      base::log::Printf("tray: cannot make an eventfd ({}); the agent runs without an icon",
                        std::strerror(wake_.error()));
      return nullptr;
    }
    return sni::Session::Open(address_, *this, handlers);
  }

  // Drains the wake-up, then either stops (false) or shows what changed.
  bool Woken(sni::Session& session) {
    wake_.Drain();
    if (quitting_) return false;
    const unsigned changed = pending_.exchange(0);
    const auto has = [&](Change what) {
      return (changed & (1u << static_cast<unsigned>(what))) != 0;
    };
    session.Publish(
        {.icon = has(Change::Icon), .tooltip = has(Change::Tooltip), .menu = has(Change::Menu)});
    return true;
  }

  const std::string address_;
  const Wakeup wake_;
  std::atomic<unsigned> pending_{0};
  std::atomic<bool> quitting_{false};
  HeadlessArea idle_;
};

}  // namespace

std::unique_ptr<NotificationArea> MakeStatusNotifierArea(std::string bus_address) {
  return std::make_unique<StatusNotifierArea>(std::move(bus_address));
}

}  // namespace velto::tray::sni

namespace velto::tray {

std::unique_ptr<NotificationArea> MakeNotificationArea() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return sni::MakeStatusNotifierArea(address != nullptr ? address : "");
}

}  // namespace velto::tray
