#pragma once
// A D-Bus session of the test's own: a private dbus-daemon, connections for the test's calls, a
// StatusNotifierWatcher written here, and a reader that turns any message into plain values.
#include <dbus/dbus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velto::tray::test {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kLimit = 10s;

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A dbus-daemon listening in a temporary folder, killed and reaped with the object.
class SessionBus {
 public:
  SessionBus();
  const std::string& address() const { return address_; }

 private:
  test_support::TempDir dir_{"velto-sni-"};
  std::unique_ptr<test_support::ChildProcess> daemon_;
  std::string address_;
};

// Any D-Bus value: numbers and booleans in number, strings and paths in text, and the contents of
// arrays, structs, dict entries (key, value) and variants in items.
struct Value {
  int type = DBUS_TYPE_INVALID;
  std::int64_t number = 0;
  std::string text = {};
  std::vector<Value> items = {};

  // The value under key in an a{sv}, unwrapped from its variant; throws when it is not there.
  const Value& operator[](std::string_view key) const;
  std::vector<unsigned char> bytes() const;
};

std::vector<Value> Arguments(DBusMessage* message);

// What a call got back: the reply's arguments, or the error's name.
struct Reply {
  std::vector<Value> args = {};
  std::string error = {};
};

// Appends a call's arguments.
using Fill = std::function<void(DBusMessageIter&)>;

// A connection of the test's own, used from one thread.
class BusClient {
 public:
  explicit BusClient(const std::string& address);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  Reply Call(const std::string& destination, const char* path, const char* interface,
             const char* member, const Fill& fill = {});
  // Properties.Get, unwrapped; throws on an error.
  Value Get(const std::string& destination, const char* path, const char* interface,
            const char* property);
  bool HasOwner(const std::string& name);
  // The names on the bus that start with prefix.
  std::vector<std::string> NamesStartingWith(std::string_view prefix);
  void AddMatch(const std::string& rule);
  // The next signal received (the bus's own left out), or null after limit.
  Message NextSignal(std::chrono::milliseconds limit = kLimit);

 private:
  DBusConnection* connection_;
};

// A StatusNotifierWatcher: owns the name while it lives and records each item registered, served
// by a thread of its own.
class TestWatcher {
 public:
  explicit TestWatcher(const std::string& address);
  ~TestWatcher();
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  // Waits until count registrations have come; the names registered, in order.
  std::vector<std::string> WaitForRegistrations(std::size_t count,
                                                std::chrono::milliseconds limit = kLimit);

 private:
  void Serve(std::stop_token stop);

  DBusConnection* connection_;
  std::mutex mutex_;
  std::condition_variable registered_;
  std::vector<std::string> names_;
  std::jthread thread_;
};

// Appends basic arguments in order: int, const char* (a string), or a bool.
void AppendInt(DBusMessageIter& iter, int value);
void AppendString(DBusMessageIter& iter, const char* value);
void AppendStrings(DBusMessageIter& iter, const std::vector<const char*>& values);
void AppendInts(DBusMessageIter& iter, const std::vector<int>& values);
void AppendStringVariant(DBusMessageIter& iter, const char* value);

}  // namespace velto::tray::test
