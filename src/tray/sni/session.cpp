#include "tray/sni/session.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"

namespace velto::tray::sni {
namespace {

// Long enough for a busy desktop's bus, short enough that a bus that never answers is noticed.
constexpr int kReplyTimeoutMs = 10'000;
// Leaving waits this long at most for the bus to take the name back.
constexpr int kLeaveTimeoutMs = 2'000;
constexpr const char* kNameOwnerChangedRule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='"
    "NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";

// The protocol's form of an item's name; the count keeps a second item of this process apart.
std::string ItemName() {
  static std::atomic<int> count{0};
  return fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++count);
}

Message BusCall(const char* member) {
  return Message(
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member));
}

// Appends string arguments; false when libdbus is out of memory.
bool AppendStrings(Message& message, std::initializer_list<std::string_view> strings) {
  Writer writer(message.get());
  for (std::string_view s : strings) writer.String(s);
  return writer.ok();
}

// The reply's error as "name: text", or empty for a method return.
std::string ErrorOf(DBusMessage* reply) {
  if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_ERROR) return "";
  DBusError error;
  dbus_error_init(&error);
  dbus_set_error_from_message(&error, reply);
  std::string text = fmt::format("{}: {}", error.name, error.message ? error.message : "");
  dbus_error_free(&error);
  return text;
}

}  // namespace

struct Session::Expected {
  Session* session;
  Then then;
};

std::unique_ptr<Session> Session::Open(const std::string& address, const ModelledArea& model,
                                       const Handlers& handlers) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (connection == nullptr) {
    base::log::Printf(
        "tray: cannot reach the session bus at {}: {}; the agent runs without an icon", address,
        error.message ? error.message : "no reason given");
    dbus_error_free(&error);
    return nullptr;
  }
  std::unique_ptr<Session> session(new Session(connection, model, handlers));
  if (!session->Export()) {
    base::log::Printf(
        "tray: cannot serve the icon on the session bus (out of memory); the agent runs without an "
        "icon");
    return nullptr;
  }
  return session;
}

Session::Session(DBusConnection* connection, const ModelledArea& model, const Handlers& handlers)
    : model_(model), handlers_(handlers), name_(ItemName()), connection_(connection) {
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  loop_.emplace(connection);
  shown_.picture = model_.Snapshot();
  shown_.pixmaps = DecodeIco(shown_.picture.icon);
}

Session::~Session() {
  // A reply that arrives after us must find no one to call back.
  for (DBusPendingCall* pending : pending_) {
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
  }
  if (filtering_) dbus_connection_remove_filter(connection_.get(), Filtered, this);
  dbus_connection_close(connection_.get());
}

// The objects and the filter first, so that nothing the bus sends once we are known goes
// unanswered; then the calls, which the bus handles in order: Hello must come first.
bool Session::Export() {
  static const DBusObjectPathVTable vtable = [] {
    DBusObjectPathVTable table{};
    table.message_function = Called;
    return table;
  }();
  DBusConnection* connection = connection_.get();
  if (!loop_->ok() || !dbus_connection_register_object_path(connection, kItemPath, &vtable, this) ||
      !dbus_connection_register_object_path(connection, kMenuPath, &vtable, this) ||
      !(filtering_ = dbus_connection_add_filter(connection, Filtered, this, nullptr)))
    return false;
  Expect(BusCall("Hello"), &Session::Greeted, kReplyTimeoutMs);
  Message request = BusCall("RequestName");
  const dbus_uint32_t flags = DBUS_NAME_FLAG_DO_NOT_QUEUE;
  const char* name = name_.c_str();
  if (!request || !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &name,
                                            DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID))
    return false;
  Expect(std::move(request), &Session::NameGranted, kReplyTimeoutMs);
  Message match = BusCall("AddMatch");
  if (!match || !AppendStrings(match, {kNameOwnerChangedRule})) return false;
  Expect(std::move(match), &Session::WatchingWatcher, kReplyTimeoutMs);
  RegisterWithWatcher();
  return true;
}

void Session::Serve(int wake_fd, const std::function<bool()>& woken) {
  while (dbus_connection_get_is_connected(connection_.get())) {
    if (loop_->Turn(wake_fd) && !woken()) return Leave();
  }
  if (greeted_) base::log::Printf("tray: the session bus closed our connection; the icon is gone");
}

// Waits for the bus to answer ReleaseName, so that watchers have heard that the item is gone: only
// the bus's answer and the call's deadline end the wait, not the wake-up descriptor.
void Session::Leave() {
  Message release = BusCall("ReleaseName");
  if (!release || !AppendStrings(release, {name_})) return;
  leaving_ = Expect(std::move(release), &Session::Released, kLeaveTimeoutMs);
  while (leaving_ && dbus_connection_get_is_connected(connection_.get())) loop_->Turn(-1);
}

void Session::Publish(Changes changes) {
  shown_.picture = model_.Snapshot();
  if (changes.icon) {
    shown_.pixmaps = DecodeIco(shown_.picture.icon);
    Send(ItemSignal("NewIcon"));
  }
  if (changes.tooltip) Send(ItemSignal("NewToolTip"));
  if (changes.menu) Send(LayoutUpdated(++shown_.revision));
}

bool Session::Expect(Message call, Then then, int timeout_ms) {
  DBusPendingCall* pending = nullptr;
  if (!call ||
      !dbus_connection_send_with_reply(connection_.get(), call.get(), &pending, timeout_ms)) {
    base::log::Printf("tray: cannot send a call on the session bus (out of memory)");
    return false;
  }
  if (pending == nullptr) return false;  // disconnected: the loop ends and says so
  auto expected = std::make_unique<Expected>(Expected{this, then});
  if (!dbus_pending_call_set_notify(pending, Replied, expected.get(),
                                    [](void* data) { delete static_cast<Expected*>(data); })) {
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    return false;
  }
  expected.release();  // the pending call owns it now
  pending_.push_back(pending);
  return true;
}

void Session::Replied(DBusPendingCall* pending, void* data) {
  const Expected expected = *static_cast<Expected*>(data);
  Message reply(dbus_pending_call_steal_reply(pending));
  std::erase(expected.session->pending_, pending);
  dbus_pending_call_unref(pending);
  if (reply) (expected.session->*expected.then)(reply.get());
}

void Session::Send(Message message) {
  if (!message || !dbus_connection_send(connection_.get(), message.get(), nullptr)) {
    base::log::Printf("tray: cannot send on the session bus (out of memory)");
  }
}

void Session::RegisterWithWatcher() {
  Message call(dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherName,
                                            "RegisterStatusNotifierItem"));
  if (!call || !AppendStrings(call, {name_})) return;
  // A watcher is the desktop's; the bus must not start one for us.
  dbus_message_set_auto_start(call.get(), FALSE);
  Expect(std::move(call), &Session::Registered, kReplyTimeoutMs);
}

void Session::Greeted(DBusMessage* reply) {
  if (const std::string error = ErrorOf(reply); !error.empty()) {
    base::log::Printf("tray: the session bus did not greet us ({}); the agent runs without an icon",
                      error);
    dbus_connection_close(connection_.get());
    return;
  }
  greeted_ = true;
  handlers_.ready();
}

void Session::NameGranted(DBusMessage* reply) {
  dbus_uint32_t result = 0;
  if (std::string error = ErrorOf(reply);
      !error.empty() ||
      !dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &result, DBUS_TYPE_INVALID) ||
      result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    base::log::Printf(
        "tray: the session bus did not give us the name {} ({}); the desktop may not show the icon",
        name_, error.empty() ? fmt::format("answer {}", result) : error);
  }
}

void Session::WatchingWatcher(DBusMessage* reply) {
  if (const std::string error = ErrorOf(reply); !error.empty()) {
    base::log::Printf(
        "tray: cannot watch for a StatusNotifierWatcher ({}); one that starts later will not show "
        "the icon",
        error);
  }
}

void Session::Registered(DBusMessage* reply) {
  const char* error = dbus_message_get_error_name(reply);
  if (error == nullptr) {
    base::log::Printf("tray: the icon is shown by the desktop's StatusNotifierWatcher");
  } else if (std::strcmp(error, DBUS_ERROR_SERVICE_UNKNOWN) == 0 ||
             std::strcmp(error, DBUS_ERROR_NAME_HAS_NO_OWNER) == 0) {
    base::log::Printf(
        "tray: no StatusNotifierWatcher on the session bus; the icon shows once one starts");
  } else {
    base::log::Printf("tray: the StatusNotifierWatcher refused the icon ({})", ErrorOf(reply));
  }
}

void Session::Released(DBusMessage* reply) {
  leaving_ = false;
  if (const std::string error = ErrorOf(reply); !error.empty()) {
    base::log::Printf("tray: the session bus did not take back the name {} ({})", name_, error);
  }
}

DBusHandlerResult Session::Called(DBusConnection*, DBusMessage* call, void* self) {
  if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL)
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  Session& session = *static_cast<Session*>(self);
  Call context{.shown = session.shown_, .model = session.model_};
  Message reply = Answer(call, context);
  if (!dbus_message_get_no_reply(call)) session.Send(std::move(reply));
  // After the reply, so that the host's menu has closed when the click's work starts.
  for (ItemId id : context.clicks) session.handlers_.clicked(id);
  return DBUS_HANDLER_RESULT_HANDLED;
}

// A watcher that starts, or starts again, must learn of the item.
DBusHandlerResult Session::Filtered(DBusConnection*, DBusMessage* message, void* self) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
      dbus_message_has_sender(message, DBUS_SERVICE_DBUS) &&
      dbus_message_has_signature(message, "sss") &&
      dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                            DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
      std::strcmp(name, kWatcherName) == 0 && *new_owner != '\0') {
    static_cast<Session*>(self)->RegisterWithWatcher();
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace velto::tray::sni
