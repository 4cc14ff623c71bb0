#pragma once
// The item's time on the session bus, on the backend's thread: the connection, the two exported
// objects, the item's name and its registration with the StatusNotifierWatcher, now and whenever a
// watcher (re)appears. Nothing here waits for an answer: replies arrive through the event loop, and
// each has a deadline.
#include <dbus/dbus.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tray/menu_model.h"
#include "tray/sni/loop.h"
#include "tray/sni/objects.h"

namespace velto::tray::sni {

// What changed in the model since the last look.
struct Changes {
  bool icon = false;
  bool tooltip = false;
  bool menu = false;
};

class Session {
 public:
  // Connects to the bus at address and asks for everything the item needs; the handlers' ready
  // runs once the bus has greeted us. Nullptr, with the reason logged, when the bus cannot be
  // reached.
  static std::unique_ptr<Session> Open(const std::string& address, const ModelledArea& model,
                                       const Handlers& handlers);
  // Closes the connection, which takes the item's name, and so the item, off the bus.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the bus until the connection is lost, or woken (called when wake_fd is readable) says to
  // stop: then the item's name is given back, and the bus has dropped the item when Serve returns.
  void Serve(int wake_fd, const std::function<bool()>& woken);
  // Shows the model's current state and announces what changed.
  void Publish(Changes changes);
  // Whether the bus greeted us, and so ready has run.
  bool greeted() const { return greeted_; }

 private:
  struct ConnectionUnref {
    void operator()(DBusConnection* connection) const { dbus_connection_unref(connection); }
  };
  using Then = void (Session::*)(DBusMessage* reply);
  struct Expected;

  Session(DBusConnection* connection, const ModelledArea& model, const Handlers& handlers);
  bool Export();
  void Leave();
  // Sends call; then runs with its reply, or with the error once timeout_ms passes. False when it
  // could not be sent.
  bool Expect(Message call, Then then, int timeout_ms);
  void Send(Message message);
  void RegisterWithWatcher();

  void Greeted(DBusMessage* reply);
  void NameGranted(DBusMessage* reply);
  void WatchingWatcher(DBusMessage* reply);
  void Registered(DBusMessage* reply);
  void Released(DBusMessage* reply);

  static void Replied(DBusPendingCall* pending, void* expected);
  static DBusHandlerResult Called(DBusConnection*, DBusMessage* call, void* self);
  static DBusHandlerResult Filtered(DBusConnection*, DBusMessage* message, void* self);

  const ModelledArea& model_;
  const Handlers& handlers_;
  const std::string name_;
  std::unique_ptr<DBusConnection, ConnectionUnref> connection_;
  std::optional<EventLoop> loop_;
  std::vector<DBusPendingCall*> pending_;
  Shown shown_;
  bool filtering_ = false;
  bool greeted_ = false;
  bool leaving_ = false;
};

}  // namespace velto::tray::sni
