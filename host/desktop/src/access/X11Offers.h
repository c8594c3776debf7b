#pragma once

namespace amberglade::desktop {

class X11Connection;

// What an X server offers, asked on `connection`, which the caller owns; blocks for a round trip
// or two. False for a broken connection.
bool offersScreenCapture(const X11Connection& connection);   // MIT-SHM, DAMAGE and RandR 1.5 or later
bool offersInputInjection(const X11Connection& connection);  // XTEST

}  // namespace amberglade::desktop
