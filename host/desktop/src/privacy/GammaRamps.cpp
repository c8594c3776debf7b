#include "privacy/GammaRamps.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace amberglade::desktop {
namespace {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

}  // namespace

GammaRamps GammaRamps::black(std::size_t size) {
    return GammaRamps{std::vector<std::uint16_t>(size, 0), std::vector<std::uint16_t>(size, 0),
                      std::vector<std::uint16_t>(size, 0)};
}

bool GammaRamps::isBlack() const {
    auto zero = [](std::uint16_t value) { return value == 0; };
    return std::all_of(red.begin(), red.end(), zero) && std::all_of(green.begin(), green.end(), zero) &&
           std::all_of(blue.begin(), blue.end(), zero);
}

bool negotiateRandr(xcb_connection_t* connection) {
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    return version && (version->major_version > 1 || version->minor_version >= 2);
}

std::vector<ActiveCrtc> activeCrtcs(xcb_connection_t* connection) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    if (screens.rem == 0) return {};
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        connection, xcb_randr_get_screen_resources_current(connection, screens.data->root), nullptr));
    if (!resources) return {};
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    // Ask for every CRTC before waiting for the first answer: one round trip, not one per CRTC.
    std::vector<xcb_randr_get_crtc_info_cookie_t> cookies;
    for (int index = 0; index < count; ++index)
        cookies.push_back(xcb_randr_get_crtc_info(connection, crtcs[index], resources->config_timestamp));
    std::vector<ActiveCrtc> active;
    std::vector<std::vector<xcb_randr_get_output_info_cookie_t>> outputCookies;
    for (int index = 0; index < count; ++index) {
        Reply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(connection, cookies[index], nullptr));
        if (!info || info->mode == XCB_NONE || info->num_outputs == 0) continue;
        active.push_back(ActiveCrtc{crtcs[index], {}});
        const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(info.get());
        auto& asked = outputCookies.emplace_back();
        for (int output = 0; output < xcb_randr_get_crtc_info_outputs_length(info.get()); ++output)
            asked.push_back(xcb_randr_get_output_info(connection, outputs[output], resources->config_timestamp));
    }
    for (std::size_t index = 0; index < active.size(); ++index) {
        for (xcb_randr_get_output_info_cookie_t cookie : outputCookies[index]) {
            Reply<xcb_randr_get_output_info_reply_t> output(
                xcb_randr_get_output_info_reply(connection, cookie, nullptr));
            if (!output) continue;
            const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get()));
            if (!active[index].name.empty()) active[index].name += ", ";
            active[index].name.append(name,
                                      static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get())));
        }
        // A screen whose outputs went away meanwhile is still told apart from the others.
        if (active[index].name.empty()) active[index].name = "CRTC " + std::to_string(active[index].id);
    }
    return active;
}

std::optional<GammaRamps> readGamma(xcb_connection_t* connection, xcb_randr_crtc_t crtc) {
    Reply<xcb_randr_get_crtc_gamma_reply_t> gamma(
        xcb_randr_get_crtc_gamma_reply(connection, xcb_randr_get_crtc_gamma(connection, crtc), nullptr));
    if (!gamma || gamma->size == 0) return std::nullopt;
    auto curve = [&](const std::uint16_t* values, int length) {
        if (length != gamma->size) return std::vector<std::uint16_t>();
        return std::vector<std::uint16_t>(values, values + length);
    };
    GammaRamps ramps{
        curve(xcb_randr_get_crtc_gamma_red(gamma.get()), xcb_randr_get_crtc_gamma_red_length(gamma.get())),
        curve(xcb_randr_get_crtc_gamma_green(gamma.get()), xcb_randr_get_crtc_gamma_green_length(gamma.get())),
        curve(xcb_randr_get_crtc_gamma_blue(gamma.get()), xcb_randr_get_crtc_gamma_blue_length(gamma.get()))};
    if (ramps.red.empty() || ramps.green.empty() || ramps.blue.empty()) return std::nullopt;
    return ramps;
}

bool writeGamma(xcb_connection_t* connection, xcb_randr_crtc_t crtc, const GammaRamps& ramps) {
    std::size_t size = ramps.red.size();
    if (size == 0 || size > 0xffff || ramps.green.size() != size || ramps.blue.size() != size) return false;
    xcb_void_cookie_t cookie = xcb_randr_set_crtc_gamma_checked(
        connection, crtc, static_cast<std::uint16_t>(size), ramps.red.data(), ramps.green.data(), ramps.blue.data());
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    bool refused = error != nullptr;
    std::free(error);
    return !refused && xcb_connection_has_error(connection) == 0;
}

}  // namespace amberglade::desktop
