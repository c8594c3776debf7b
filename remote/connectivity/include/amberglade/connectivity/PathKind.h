#pragma once

namespace amberglade::connectivity {

// How a path reaches the peer: between the two ends' own sockets, or through a TURN relay.
enum class PathKind { direct, relayed };

// "direct" or "relayed", as log lines and reports write it.
inline const char* text(PathKind kind) { return kind == PathKind::direct ? "direct" : "relayed"; }

}  // namespace amberglade::connectivity
