/*
 * Drives a D-Bus connection from a poll loop. libdbus hands over its watches and timeouts through
 * the registered callbacks; each Turn polls the enabled watches together with a wake-up
 * descriptor, handles the ready ones, fires due timers and dispatches queued messages. Handlers
 * may make libdbus add or remove entries meanwhile, so the loops walk copies and look each entry
 * up again before using it.
 */
#include "tray/sni/loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace velto::tray::sni {
namespace {

using Clock = std::chrono::steady_clock;

EventLoop& Self(void* self) { return *static_cast<EventLoop*>(self); }

short PollEvents(DBusWatch* watch) {
  const unsigned flags = dbus_watch_get_flags(watch);
  return static_cast<short>(((flags & DBUS_WATCH_READABLE) ? POLLIN : 0) |
                            ((flags & DBUS_WATCH_WRITABLE) ? POLLOUT : 0));
}

unsigned WatchFlags(short revents) {
  return ((revents & POLLIN) ? DBUS_WATCH_READABLE : 0) |
         ((revents & POLLOUT) ? DBUS_WATCH_WRITABLE : 0) |
         ((revents & (POLLERR | POLLNVAL)) ? DBUS_WATCH_ERROR : 0) |
         ((revents & POLLHUP) ? DBUS_WATCH_HANGUP : 0);
}

Clock::time_point DueFrom(DBusTimeout* timeout, Clock::time_point now) {
  return now + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
}

}  // namespace

EventLoop::EventLoop(DBusConnection* connection) : connection_(connection) {
  // libdbus calls AddWatch during this call for watches it already has. Registration fails when
  // memory runs out, and ok_ is then false.
  ok_ = dbus_connection_set_watch_functions(connection_, AddWatch, RemoveWatch, KeepWatch, this,
                                            nullptr) &&
        dbus_connection_set_timeout_functions(connection_, AddTimeout, RemoveTimeout, ToggleTimeout,
                                              this, nullptr);
}

EventLoop::~EventLoop() {
  // The callbacks carry this object's address, so libdbus must drop them before the object goes.
  dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
}

dbus_bool_t EventLoop::AddWatch(DBusWatch* watch, void* self) {
  Self(self).watches_.push_back(watch);
  return TRUE;
}

void EventLoop::RemoveWatch(DBusWatch* watch, void* self) {
  std::erase(Self(self).watches_, watch);
}

dbus_bool_t EventLoop::AddTimeout(DBusTimeout* timeout, void* self) {
  Self(self).timers_.push_back({timeout, DueFrom(timeout, Clock::now())});
  return TRUE;
}

void EventLoop::RemoveTimeout(DBusTimeout* timeout, void* self) {
  std::erase_if(Self(self).timers_, [&](const Timer& timer) { return timer.timeout == timeout; });
}

// A timer enabled again counts its interval from now.
void EventLoop::ToggleTimeout(DBusTimeout* timeout, void* self) {
  for (Timer& timer : Self(self).timers_) {
    if (timer.timeout == timeout) timer.due = DueFrom(timeout, Clock::now());
  }
}

int EventLoop::WaitMilliseconds() const {
  // Messages already read into the queue make no descriptor readable, so poll would sleep on them.
  if (dbus_connection_get_dispatch_status(connection_) == DBUS_DISPATCH_DATA_REMAINS) return 0;
  const Clock::time_point now = Clock::now();
  // To poll, -1 means no time limit; it stays when no timer is enabled.
  int wait = -1;
  for (const Timer& timer : timers_) {
    if (!dbus_timeout_get_enabled(timer.timeout)) continue;
    // Rounded up: 0.4 ms left gives 1, where rounding down would give 0 and spin until the timer
    // is due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(timer.due - now, Clock::duration::zero()));
    wait = wait < 0 ? int(left.count()) : std::min(wait, int(left.count()));
  }
  return wait;
}

bool EventLoop::Turn(int wake_fd) {
  std::vector<pollfd> fds{{wake_fd, POLLIN, 0}};
  std::vector<DBusWatch*> polled;
  for (DBusWatch* watch : watches_) {
    if (!dbus_watch_get_enabled(watch)) continue;
    fds.push_back({dbus_watch_get_unix_fd(watch), PollEvents(watch), 0});
    polled.push_back(watch);
  }
  // After EINTR the revents are still zero, so the turn goes on to timers and messages only.
  if (poll(fds.data(), fds.size(), WaitMilliseconds()) < 0 && errno != EINTR) {
    // Nothing can be waited for any more; ending the connection ends the item's service.
    base::log::Printf("tray: cannot wait for the session bus: {}", std::strerror(errno));
    dbus_connection_close(connection_);
    return false;
  }
  std::vector<short> events;
  // fds[0] is the wake-up, so starting at 1 lines events[i] up with polled[i].
  for (std::size_t i = 1; i < fds.size(); ++i) events.push_back(fds[i].revents);
  HandleWatches(polled, events);
  FireTimers();
  Dispatch();
  // The wake-up is not drained here; until the caller does so, the next poll returns at once.
  return (fds[0].revents & POLLIN) != 0;
}

void EventLoop::HandleWatches(const std::vector<DBusWatch*>& polled,
                              const std::vector<short>& events) {
  for (std::size_t i = 0; i < polled.size(); ++i) {
    // Handling one watch may remove another; a removed one is freed and must not be touched.
    if (events[i] == 0 || std::ranges::find(watches_, polled[i]) == watches_.end()) continue;
    dbus_watch_handle(polled[i], WatchFlags(events[i]));
  }
}

void EventLoop::FireTimers() {
  const Clock::time_point now = Clock::now();
  std::vector<DBusTimeout*> due;
  for (const Timer& timer : timers_) {
    if (dbus_timeout_get_enabled(timer.timeout) && timer.due <= now) due.push_back(timer.timeout);
  }
  for (DBusTimeout* timeout : due) {
    const auto timer = std::ranges::find(timers_, timeout, &Timer::timeout);
    if (timer == timers_.end()) continue;
    // Set before the handler runs, as that may remove the timer and invalidate the iterator.
    // Missed time is not made up: a 50 ms timer due at 100 but fired at 130 is next due at 180.
    timer->due = DueFrom(timeout, now);
    dbus_timeout_handle(timeout);
  }
}

void EventLoop::Dispatch() {
  while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
  }
}

}  // namespace velto::tray::sni
