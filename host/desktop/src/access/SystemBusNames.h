#pragma once

#include "amberglade/desktop/DesktopAccess.h"

#include <chrono>
#include <string>

namespace amberglade::desktop {

// Whether some process owns `name` on the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured), asked
// through a connection of its own, or why that is unknown. `timeout` bounds connecting,
// authenticating and asking together. Any thread.
SystemService systemBusNameOwner(const std::string& name, std::chrono::milliseconds timeout);

}  // namespace amberglade::desktop
