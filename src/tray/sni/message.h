#pragma once
// libdbus messages owned the C++ way, and the writing of their arguments. libdbus ends the process
// on a string that is not valid UTF-8, so every string passes through ValidUtf8 on its way in.
#include <dbus/dbus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velto::tray::sni {

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// text with each byte that does not begin or continue a valid UTF-8 character, and each NUL,
// replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// The error reply to call, named like the bus's own errors (org.freedesktop.DBus.Error.*).
Message ErrorReply(DBusMessage* call, const char* name, const std::string& text);

// Appends arguments at the end of a message, or inside a container opened by Open. A failed append
// (libdbus out of memory) is remembered and reported by ok() of the outermost writer.
class Writer {
 public:
  explicit Writer(DBusMessage* message);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void String(std::string_view text);
  void ObjectPath(const char* path);
  void Bool(bool value);
  void Int32(std::int32_t value);
  void Uint32(std::uint32_t value);
  void Bytes(const unsigned char* bytes, std::size_t size);

  // A container of type (DBUS_TYPE_ARRAY, _STRUCT, _VARIANT, _DICT_ENTRY) whose contents fill
  // writes; signature is the element type of an array or the contained type of a variant, else
  // nullptr.
  template <typename Fill>
  void Open(int type, const char* signature, Fill fill) {
    Writer inner(*this, type, signature);
    fill(inner);
    inner.Close();
  }

  bool ok() const { return *ok_; }

 private:
  Writer(Writer& outer, int type, const char* signature);
  void Close();
  void Basic(int type, const void* value);

  DBusMessageIter iter_{};
  DBusMessageIter* outer_ = nullptr;
  bool own_ok_ = true;
  bool* ok_ = &own_ok_;
};

}  // namespace velto::tray::sni
