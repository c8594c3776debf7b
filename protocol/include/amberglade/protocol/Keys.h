#pragma once

#include "amberglade/protocol/InputValues.h"
#include "amberglade/protocol/Message.h"

#include <vector>

namespace amberglade {

// Plays a chord as separate key messages: the modifier keys (left-hand control, option, shift,
// command, in that order) go down before the key and come up after it, in reverse order, each
// message carrying the modifiers held at that moment. `function` presses no key and is never carried.
std::vector<Message> keyPresses(KeyCode key, KeyModifiers modifiers);

}  // namespace amberglade
