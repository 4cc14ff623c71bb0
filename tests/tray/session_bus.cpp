/*
 * Runs a private dbus-daemon for a test and talks to it through libdbus. SessionBus writes the
 * daemon's configuration, starts it and takes the address it prints; BusClient and TestWatcher
 * then open private connections to such an address. Messages received are turned by Read into
 * trees of Value, while the Append functions build the arguments going out. BusClient works on the
 * calling thread, and TestWatcher serves its connection on a thread of its own, sharing the list
 * of names under a mutex.
 */
#include "session_bus.h"

#include <fmt/format.h>

#include <stdexcept>

namespace velto::tray::test {
namespace {

// As long as kLimit, so a call that gets no answer fails instead of hanging the test.
constexpr int kCallTimeoutMs = 10'000;

// A bus that starts nothing by itself and lets every connection own any name and call anyone.
constexpr const char* kConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Takes the text out and then frees the error, so the caller must not read the error afterwards.
std::string ErrorText(DBusError& error) {
  std::string text =
      fmt::format("{}: {}", error.name ? error.name : "", error.message ? error.message : "");
  dbus_error_free(&error);
  return text;
}

// The connection is a private one, which libdbus wants closed before its last reference is
// dropped; Disconnect does both in that order.
DBusConnection* Connect(const std::string& address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (connection == nullptr)
    throw std::runtime_error("cannot connect to the test's bus: " + ErrorText(error));
  // Sends the Hello that gives the connection its unique name; the bus accepts no other call
  // before it.
  if (!dbus_bus_register(connection, &error)) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    throw std::runtime_error("cannot register on the test's bus: " + ErrorText(error));
  }
  return connection;
}

void Disconnect(DBusConnection* connection) {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

// Builds the value depth first. A container's children are read through an iterator of their own,
// so an a{sv} becomes an array of two-item entries whose second item is a variant with one item.
// The caller moves its own iterator on.
Value Read(DBusMessageIter& iter) {
  Value value{.type = dbus_message_iter_get_arg_type(&iter)};
  if (dbus_type_is_container(value.type)) {
    DBusMessageIter inner;
    dbus_message_iter_recurse(&iter, &inner);
    // An empty container gives the invalid type at once and leaves items empty.
    while (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_INVALID) {
      value.items.push_back(Read(inner));
      dbus_message_iter_next(&inner);
    }
  } else if (value.type == DBUS_TYPE_STRING || value.type == DBUS_TYPE_OBJECT_PATH ||
             value.type == DBUS_TYPE_SIGNATURE) {
    // libdbus hands out a pointer into the message, so the text is copied into the value, which
    // may outlive the message.
    const char* text = nullptr;
    dbus_message_iter_get_basic(&iter, &text);
    value.text = text;
  } else {
    DBusBasicValue basic{};
    dbus_message_iter_get_basic(&iter, &basic);
    // libdbus writes just the bytes of the actual type, so the union member read has to match it.
    switch (value.type) {
      case DBUS_TYPE_BYTE:
        value.number = basic.byt;
        break;
      case DBUS_TYPE_BOOLEAN:
        value.number = basic.bool_val;
        break;
      case DBUS_TYPE_INT32:
        value.number = basic.i32;
        break;
      case DBUS_TYPE_UINT32:
        value.number = basic.u32;
        break;
      default:
        value.number = basic.i64;
        break;
    }
  }
  return value;
}

}  // namespace

SessionBus::SessionBus() {
  // The socket's path fills the one {} in kConfig; any other brace added there would have to be
  // doubled for fmt.
  const auto config = dir_.Write("bus.conf", fmt::format(kConfig, (dir_ / "bus").string()));
  const auto printed = dir_ / "address";
  // The daemon goes with the test even when a crash skips the destructors.
  daemon_ = std::make_unique<test_support::ChildProcess>(
      std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "dbus-daemon",
                               "--config-file=" + config.string(), "--nofork", "--print-address=1"},
      test_support::ChildProcess::Options{.out = printed, .err = dir_ / "daemon.log"});
  // The newline ends the printed address, so waiting for it avoids reading half a line.
  if (!test_support::WaitForText(printed, "\n", kLimit))
    throw std::runtime_error("dbus-daemon did not start");
  address_ = test_support::ReadFile(printed);
  // Drops that newline, which is not part of the address.
  address_.pop_back();
}

// Searches the entries in order, so the first match wins. items[1] is the variant and its
// items.at(0) the value inside. The reference points into this Value and must not outlive it.
const Value& Value::operator[](std::string_view key) const {
  for (const Value& entry : items) {
    if (entry.items.size() == 2 && entry.items[0].text == key) return entry.items[1].items.at(0);
  }
  throw std::out_of_range(fmt::format("no {} in the dictionary", key));
}

// Meant for an ay: each item's number is narrowed to one byte, and an empty array gives an empty
// vector.
std::vector<unsigned char> Value::bytes() const {
  std::vector<unsigned char> bytes;
  for (const Value& item : items) bytes.push_back(static_cast<unsigned char>(item.number));
  return bytes;
}

std::vector<Value> Arguments(DBusMessage* message) {
  std::vector<Value> args;
  DBusMessageIter iter;
  // False means that the message has no arguments, so there is nothing to read.
  if (!dbus_message_iter_init(message, &iter)) return args;
  // The test comes last because init has already put the iterator on the first argument.
  do args.push_back(Read(iter));
  while (dbus_message_iter_next(&iter));
  return args;
}

BusClient::BusClient(const std::string& address) : connection_(Connect(address)) {}

BusClient::~BusClient() { Disconnect(connection_); }

// Blocks until the reply comes. A failure is returned as the error's name and not thrown, so a
// test can compare it; an empty fill sends the call without arguments.
Reply BusClient::Call(const std::string& destination, const char* path, const char* interface,
                      const char* member, const Fill& fill) {
  Message call(dbus_message_new_method_call(destination.c_str(), path, interface, member));
  if (fill) {
    DBusMessageIter iter;
    dbus_message_iter_init_append(call.get(), &iter);
    fill(iter);
  }
  DBusError error;
  dbus_error_init(&error);
  Message reply(
      dbus_connection_send_with_reply_and_block(connection_, call.get(), kCallTimeoutMs, &error));
  if (!reply) {
    Reply failed{.error = error.name};
    // Comes after failed has copied the name, which this frees.
    dbus_error_free(&error);
    return failed;
  }
  return {.args = Arguments(reply.get())};
}

Value BusClient::Get(const std::string& destination, const char* path, const char* interface,
                     const char* property) {
  Reply reply =
      Call(destination, path, DBUS_INTERFACE_PROPERTIES, "Get", [&](DBusMessageIter& iter) {
        AppendString(iter, interface);
        AppendString(iter, property);
      });
  if (!reply.error.empty())
    throw std::runtime_error(fmt::format("Get {}: {}", property, reply.error));
  // Get answers with one variant, so the first argument's item is the property's value.
  return reply.args.at(0).items.at(0);
}

bool BusClient::HasOwner(const std::string& name) {
  DBusError error;
  dbus_error_init(&error);
  const bool has = dbus_bus_name_has_owner(connection_, name.c_str(), &error);
  // A failed query also gives false, so the error is checked before the answer is believed.
  if (dbus_error_is_set(&error)) throw std::runtime_error("NameHasOwner: " + ErrorText(error));
  return has;
}

std::vector<std::string> BusClient::NamesStartingWith(std::string_view prefix) {
  const Reply reply = Call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "ListNames");
  std::vector<std::string> names;
  for (const Value& name : reply.args.at(0).items) {
    if (name.text.starts_with(prefix)) names.push_back(name.text);
  }
  return names;
}

void BusClient::AddMatch(const std::string& rule) {
  DBusError error;
  dbus_error_init(&error);
  // Given an error to fill, libdbus waits for the bus to answer, so the rule is in force when this
  // returns.
  dbus_bus_add_match(connection_, rule.c_str(), &error);
  if (dbus_error_is_set(&error)) throw std::runtime_error("AddMatch: " + ErrorText(error));
}

// Looks through the queue, then reads for up to 50 ms at a time until the deadline. Signals that
// came in while Call was blocking are still queued and are found first; messages that do not fit
// are dropped for good. A closed connection ends the wait early with null.
Message BusClient::NextSignal(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (Message message{dbus_connection_pop_message(connection_)}) {
      if (dbus_message_get_type(message.get()) == DBUS_MESSAGE_TYPE_SIGNAL &&
          !dbus_message_has_sender(message.get(), DBUS_SERVICE_DBUS))
        return message;
    }
    if (!dbus_connection_read_write(connection_, 50)) break;
  }
  return nullptr;
}

TestWatcher::TestWatcher(const std::string& address) : connection_(Connect(address)) {
  DBusError error;
  dbus_error_init(&error);
  // Without queueing, a name that is already taken fails here at once instead of leaving the
  // watcher in line for it.
  if (dbus_bus_request_name(connection_, "org.kde.StatusNotifierWatcher",
                            DBUS_NAME_FLAG_DO_NOT_QUEUE,
                            &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    const std::string why = dbus_error_is_set(&error) ? ErrorText(error) : "taken";
    // The destructor does not run when the constructor throws, so the connection is closed by
    // hand.
    Disconnect(connection_);
    throw std::runtime_error("the test's watcher cannot own its name: " + why);
  }
  // Started last, when the name is owned, because from here on the thread uses connection_.
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

// The thread has to end before its connection is closed. It sees the stop request after at most
// one 50 ms read and the calls already queued.
TestWatcher::~TestWatcher() {
  thread_.request_stop();
  thread_.join();
  Disconnect(connection_);
}

// When the limit runs out it returns the names that did come, so the caller's comparison shows
// what is missing.
std::vector<std::string> TestWatcher::WaitForRegistrations(std::size_t count,
                                                           std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  registered_.wait_for(lock, limit, [&] { return names_.size() >= count; });
  return names_;
}

// Answers the method calls that arrive until a stop is asked for or the connection closes. A
// registration gets an empty return and other calls an error, so callers need not run into their
// timeout.
void TestWatcher::Serve(std::stop_token stop) {
  while (!stop.stop_requested() && dbus_connection_read_write(connection_, 50)) {
    while (Message call{dbus_connection_pop_message(connection_)}) {
      if (dbus_message_get_type(call.get()) != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
      const char* name = nullptr;
      Message reply;
      if (dbus_message_is_method_call(call.get(), "org.kde.StatusNotifierWatcher",
                                      "RegisterStatusNotifierItem") &&
          dbus_message_get_args(call.get(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        {
          std::lock_guard lock(mutex_);
          names_.emplace_back(name);
        }
        registered_.notify_all();
        reply.reset(dbus_message_new_method_return(call.get()));
      } else {
        reply.reset(dbus_message_new_error(call.get(), DBUS_ERROR_UNKNOWN_METHOD,
                                           "the test's watcher knows no more"));
      }
      dbus_connection_send(connection_, reply.get(), nullptr);
    }
  }
}

void AppendInt(DBusMessageIter& iter, int value) {
  // libdbus reads exactly 32 bits through the pointer, hence the fixed-width copy.
  const dbus_int32_t v = value;
  dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &v);
}

void AppendString(DBusMessageIter& iter, const char* value) {
  // For strings libdbus wants the address of the pointer, not the pointer itself.
  dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &value);
}

void AppendStrings(DBusMessageIter& iter, const std::vector<const char*>& values) {
  DBusMessageIter array;
  // The element type is stated up front, so an empty list still goes out as an as. Nothing may be
  // appended to iter until the array is closed.
  dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &array);
  for (const char* value : values) AppendString(array, value);
  dbus_message_iter_close_container(&iter, &array);
}

void AppendInts(DBusMessageIter& iter, const std::vector<int>& values) {
  DBusMessageIter array;
  dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32_AS_STRING, &array);
  for (int value : values) AppendInt(array, value);
  dbus_message_iter_close_container(&iter, &array);
}

void AppendStringVariant(DBusMessageIter& iter, const char* value) {
  DBusMessageIter variant;
  // A variant carries its own signature, here s, and holds exactly one value.
  dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &variant);
  AppendString(variant, value);
  dbus_message_iter_close_container(&iter, &variant);
}

}  // namespace velto::tray::test
