#pragma once
// One thread's wait on a libdbus connection: its sockets and its timers (the deadlines of pending
// replies), together with a descriptor that other threads make readable to wake it.
#include <dbus/dbus.h>

#include <chrono>
#include <vector>

namespace velto::tray::sni {

class EventLoop {
 public:
  // Takes over the connection's watch and timeout functions until destroyed.
  explicit EventLoop(DBusConnection* connection);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Whether libdbus accepted the functions (it may not, out of memory).
  bool ok() const { return ok_; }

  // Waits until a socket is ready, a timer is due or wake_fd is readable; then reads and writes,
  // fires the timers that are due and dispatches every message received. Returns whether wake_fd
  // was readable (it is left for the caller to drain).
  bool Turn(int wake_fd);

 private:
  struct Timer {
    DBusTimeout* timeout;
    std::chrono::steady_clock::time_point due;
  };

  static dbus_bool_t AddWatch(DBusWatch* watch, void* self);
  static void RemoveWatch(DBusWatch* watch, void* self);
  static void KeepWatch(DBusWatch*, void*) {}
  static dbus_bool_t AddTimeout(DBusTimeout* timeout, void* self);
  static void RemoveTimeout(DBusTimeout* timeout, void* self);
  static void ToggleTimeout(DBusTimeout* timeout, void* self);

  int WaitMilliseconds() const;
  void HandleWatches(const std::vector<DBusWatch*>& polled, const std::vector<short>& events);
  void FireTimers();
  void Dispatch();

  DBusConnection* connection_;
  std::vector<DBusWatch*> watches_;
  std::vector<Timer> timers_;
  bool ok_ = false;
};

}  // namespace velto::tray::sni
