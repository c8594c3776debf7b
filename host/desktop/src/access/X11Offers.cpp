#include "access/X11Offers.h"

#include "x11/X11Connection.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xtest.h>

namespace amberglade::desktop {
namespace {

// Monitors, which the capture reads its rectangles from, came with RandR 1.5.
constexpr std::uint32_t randrMajor = 1;
constexpr std::uint32_t randrMinor = 5;

bool offersMonitors(const X11Connection& connection) {
    if (!connection.hasExtension(&xcb_randr_id)) return false;
    const auto version = connection.wait(xcb_randr_query_version_reply,
                                         xcb_randr_query_version(connection.raw(), randrMajor, randrMinor));
    return version && (version->major_version > randrMajor ||
                       (version->major_version == randrMajor && version->minor_version >= randrMinor));
}

}  // namespace

bool offersScreenCapture(const X11Connection& connection) {
    return !connection.hasFailed() && connection.hasExtension(&xcb_shm_id) && connection.hasExtension(&xcb_damage_id) &&
           offersMonitors(connection);
}

bool offersInputInjection(const X11Connection& connection) {
    return !connection.hasFailed() && connection.hasExtension(&xcb_test_id);
}

}  // namespace amberglade::desktop
