#pragma once
// The Linux notification area: a StatusNotifierItem on a D-Bus session bus, shown by the desktop's
// StatusNotifierWatcher whenever there is one; headless when the bus cannot be reached.
#include <memory>
#include <string>

#include "tray/notification_area.h"

namespace velto::tray::sni {

// The area on the bus at bus_address (a D-Bus address); empty means there is no bus.
std::unique_ptr<NotificationArea> MakeStatusNotifierArea(std::string bus_address);

}  // namespace velto::tray::sni
