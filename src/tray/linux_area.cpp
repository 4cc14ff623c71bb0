/*
 * Supplies the area that shows nothing and waits for Quit.
 */
#include "tray/headless_area.h"

namespace velto::tray {

std::unique_ptr<NotificationArea> MakeNotificationArea() { return std::make_unique<HeadlessArea>(); }

}  // namespace velto::tray
