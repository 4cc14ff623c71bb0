#pragma once
// The icon's two pictures, as ICO files held in the program's data.
#include <span>

namespace velto::tray {

// Sky blue: connected to the relay.
std::span<const unsigned char> ConnectedIcon();
// Grey: starting, connecting, or not connected.
std::span<const unsigned char> IdleIcon();

}  // namespace velto::tray
