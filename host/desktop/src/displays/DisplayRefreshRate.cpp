#include "displays/DisplayRefreshRate.h"

#include "amberglade/desktop/DisplayInventory.h"

#include <xcb/randr.h>

#include "capture/MonitorArea.h"

namespace amberglade::desktop {
namespace {

double refreshRate(const xcb_randr_mode_info_t& mode) {
    double verticalTotal = mode.vtotal;
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0) verticalTotal *= 2;
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0) verticalTotal /= 2;
    if (mode.htotal == 0 || verticalTotal == 0) return 0;
    return mode.dot_clock / (mode.htotal * verticalTotal);
}

}  // namespace

std::optional<double> displayRefreshRate(const X11Connection& connection, std::uint32_t displayID) {
    if ((displayID & outputlessMonitorBit) != 0) return std::nullopt;
    xcb_connection_t* c = connection.raw();
    if (!connection.hasExtension(&xcb_randr_id)) return std::nullopt;
    const auto resources = connection.wait(xcb_randr_get_screen_resources_current_reply,
                                           xcb_randr_get_screen_resources_current(c, connection.root()));
    if (!resources) return std::nullopt;
    const auto output = connection.wait(xcb_randr_get_output_info_reply,
                                        xcb_randr_get_output_info(c, displayID, resources->config_timestamp));
    if (!output || output->crtc == XCB_NONE) return std::nullopt;
    const auto crtc = connection.wait(xcb_randr_get_crtc_info_reply,
                                      xcb_randr_get_crtc_info(c, output->crtc, resources->config_timestamp));
    if (!crtc || crtc->mode == XCB_NONE) return std::nullopt;

    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    for (int i = 0; i < count; ++i) {
        if (modes[i].id == crtc->mode) return refreshRate(modes[i]);
    }
    return std::nullopt;
}

std::optional<double> displayRefreshRate(std::uint32_t displayID) {
    const auto connection = X11Connection::shared();
    if (!connection) return std::nullopt;
    return displayRefreshRate(*connection, displayID);
}

}  // namespace amberglade::desktop
