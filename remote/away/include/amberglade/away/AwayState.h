#pragma once

namespace amberglade::away {

// Where access from away stands: not running, or the state of the host's line to the rendezvous
// service.
enum class AwayState { off, connecting, online, offline };

// The state's name, as log lines write it.
inline const char* text(AwayState state) {
    switch (state) {
    case AwayState::off: return "off";
    case AwayState::connecting: return "connecting";
    case AwayState::online: return "online";
    case AwayState::offline: return "offline";
    }
    return "off";
}

}  // namespace amberglade::away
