#pragma once

#include <chrono>
#include <string>

namespace amberglade::desktop {

// Whether some process owns `name` on the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured), asked
// through a connection of its own. False when the bus cannot be reached or has not answered
// within `timeout`, which bounds connecting, authenticating and asking together. Any thread.
bool systemBusNameHasOwner(const std::string& name, std::chrono::milliseconds timeout);

}  // namespace amberglade::desktop
