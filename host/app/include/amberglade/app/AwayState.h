#pragma once

namespace amberglade::app {

// Where access from away stands, as the host's line to the rendezvous service reports it.
enum class AwayState { off, connecting, online, offline };

// How a Viewer from away reaches the host.
enum class AwayPath { direct, relayed };

}  // namespace amberglade::app
