#pragma once

#include "amberglade/protocol/InputEvent.h"
#include "amberglade/protocol/InputValues.h"

#include <vector>

namespace amberglade {

// Plays a chord as separate key events: the modifier keys (left-hand control, option, shift,
// command, in that order) go down before the key and come up after it, in reverse order, each
// event carrying the modifiers held at that moment. `function` presses no key and is never carried.
std::vector<InputEvent> keyPresses(KeyCode key, KeyModifiers modifiers);

}  // namespace amberglade
