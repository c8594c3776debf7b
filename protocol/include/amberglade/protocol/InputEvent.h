#pragma once

#include "amberglade/protocol/Message.h"

#include <variant>

namespace amberglade {

// One of the seven input messages once it has left the wire: what the host's input path plays.
using InputEvent = std::variant<MouseMove, MouseDown, MouseUp, Scroll, KeyDown, KeyUp, TextInput>;

}  // namespace amberglade
