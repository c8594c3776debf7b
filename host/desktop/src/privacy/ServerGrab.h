#pragma once

#include <xcb/xcb.h>

namespace amberglade::desktop {

// Holds the X server for the requests made while it lives, so that no other client acts between
// them: how the curtain's check and the putting back of a record never interleave. Keep it short;
// every other client waits meanwhile.
class ServerGrab {
public:
    explicit ServerGrab(xcb_connection_t* connection) : connection_(connection) { xcb_grab_server(connection_); }
    ~ServerGrab() {
        xcb_ungrab_server(connection_);
        xcb_flush(connection_);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    xcb_connection_t* connection_;
};

}  // namespace amberglade::desktop
