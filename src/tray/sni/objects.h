#pragma once
// The two objects a StatusNotifierItem exports: the item itself and its menu, which dbusmenu lays
// out for the desktop. They answer from a copy of the model taken on the backend's thread and never
// touch the connection; the backend sends what they return.
#include <dbus/dbus.h>

#include <cstdint>
#include <vector>

#include "tray/menu_model.h"
#include "tray/sni/message.h"
#include "tray/sni/pixmap.h"

namespace velto::tray::sni {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// What the objects show.
struct Shown {
  Picture picture = {};
  std::vector<Pixmap> pixmaps = {};  // the icon, decoded
  std::uint32_t revision = 1;        // of the menu's layout: grows with every change to the menu
};

// One method call being answered.
struct Call {
  const Shown& shown;
  const ModelledArea& model;  // asked whether an item is clickable at the moment it is clicked
  std::vector<ItemId> clicks = {};  // the items the call clicked, for the caller to deliver
};

// The reply to a method call on either object (the path says which): a method return, or an error
// saying what was wrong with the call.
Message Answer(DBusMessage* call, Call& context);

// The item's signals that take no arguments: NewIcon, NewToolTip.
Message ItemSignal(const char* member);
// The menu's signal that its layout changed, from the root down.
Message LayoutUpdated(std::uint32_t revision);

}  // namespace velto::tray::sni
