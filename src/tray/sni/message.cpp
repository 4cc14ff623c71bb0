/*
 * Cleans text to what libdbus accepts and builds messages out of it. Writers nest: an inner one
 * appends through its own iterator but shares the outermost writer's flag, so after one failed
 * append the later ones at every depth do nothing, and a caller can check once at the end.
 */
#include "tray/sni/message.h"

#include "base/text.h"

namespace velto::tray::sni {

std::string ValidUtf8(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t rune = 0;
    const std::size_t length = base::DecodeRune(text, i, rune);
    // A NUL is replaced too, since c_str() hands libdbus a string that would end there. Only one
    // byte is skipped, so the characters after a bad byte survive.
    if (length == 0 || rune == 0) {
      valid += kReplacement;
      ++i;
      continue;
    }
    valid.append(text, i, length);
    i += length;
  }
  return valid;
}

Message ErrorReply(DBusMessage* call, const char* name, const std::string& text) {
  return Message(dbus_message_new_error(call, name, ValidUtf8(text).c_str()));
}

Writer::Writer(DBusMessage* message) { dbus_message_iter_init_append(message, &iter_); }

Writer::Writer(Writer& outer, int type, const char* signature)
    : outer_(&outer.iter_), ok_(outer.ok_) {
  if (!*ok_ || !dbus_message_iter_open_container(outer_, type, signature, &iter_)) {
    *ok_ = false;
    // Tells Close that there is nothing to close.
    outer_ = nullptr;
  }
}

void Writer::Close() {
  if (outer_ != nullptr && !dbus_message_iter_close_container(outer_, &iter_)) *ok_ = false;
}

void Writer::Basic(int type, const void* value) {
  // Once a write failed the message is dropped, and a container that did not open takes nothing.
  if (*ok_ && !dbus_message_iter_append_basic(&iter_, type, value)) *ok_ = false;
}

void Writer::String(std::string_view text) {
  const std::string valid = ValidUtf8(text);
  const char* chars = valid.c_str();
  Basic(DBUS_TYPE_STRING, &chars);
}

void Writer::ObjectPath(const char* path) { Basic(DBUS_TYPE_OBJECT_PATH, &path); }

void Writer::Bool(bool value) {
  // libdbus reads a 32-bit dbus_bool_t through the pointer, which a one-byte C++ bool could not
  // supply.
  const dbus_bool_t flag = value ? TRUE : FALSE;
  Basic(DBUS_TYPE_BOOLEAN, &flag);
}

void Writer::Int32(std::int32_t value) { Basic(DBUS_TYPE_INT32, &value); }

void Writer::Uint32(std::uint32_t value) { Basic(DBUS_TYPE_UINT32, &value); }

void Writer::Bytes(const unsigned char* bytes, std::size_t size) {
  Open(DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, [&](Writer& array) {
    if (*array.ok_ && !dbus_message_iter_append_fixed_array(&array.iter_, DBUS_TYPE_BYTE, &bytes,
                                                            static_cast<int>(size)))
      *array.ok_ = false;
  });
}

}  // namespace velto::tray::sni
