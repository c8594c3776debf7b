#pragma once

#include "amberglade/protocol/InputValues.h"

#include <cstdint>
#include <optional>

namespace amberglade::session {

// The Linux input event code (KEY_*) of a USB HID keyboard usage; absent for usages the host never
// posts. X keycodes are these codes plus 8 on every evdev-based server.
std::optional<std::uint16_t> evdevCode(KeyCode key);

}  // namespace amberglade::session
