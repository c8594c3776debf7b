#pragma once

#include "x11/X11Connection.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace amberglade::desktop {

// The atoms the window list reads. An atom the server has never seen stays XCB_ATOM_NONE: no
// window can carry it, and looking it up must not create it.
struct WindowAtoms {
    xcb_atom_t wmState = XCB_ATOM_NONE;
    xcb_atom_t pid = XCB_ATOM_NONE;
    xcb_atom_t windowType = XCB_ATOM_NONE;
    xcb_atom_t state = XCB_ATOM_NONE;
    xcb_atom_t stateAbove = XCB_ATOM_NONE;
    xcb_atom_t typeDesktop = XCB_ATOM_NONE;
    // Each known window type with the layer it puts a window on.
    std::vector<std::pair<xcb_atom_t, int>> typeLayers;

    // One round trip for all of them.
    static WindowAtoms intern(const X11Connection& connection);
};

// What the window list tells of one application window.
struct WindowTraits {
    std::string owner;
    std::int32_t pid = 0;
    int layer = 0;
    // Desktop backgrounds and icons: not windows the user looks at.
    bool isDesktop = false;
};

// The properties of one application window, asked for together so that many windows share one
// round trip. Every request sent must be read with `readWindowTraits`. A property whose name the
// server does not know is not asked for: the server would refuse the request, not answer "none".
struct WindowPropertyCookies {
    xcb_get_property_cookie_t wmClass;
    std::optional<xcb_get_property_cookie_t> pid;
    std::optional<xcb_get_property_cookie_t> type;
    std::optional<xcb_get_property_cookie_t> state;
};

WindowPropertyCookies requestWindowProperties(const X11Connection& connection, const WindowAtoms& atoms,
                                              xcb_window_t window);

// Absent when the window vanished before the server answered.
std::optional<WindowTraits> readWindowTraits(const X11Connection& connection, const WindowAtoms& atoms,
                                             const WindowPropertyCookies& cookies, bool overrideRedirect);

}  // namespace amberglade::desktop
