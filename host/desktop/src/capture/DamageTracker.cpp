#include "capture/DamageTracker.h"

namespace amberglade::desktop {

void requireDamage(const X11Connection& connection) {
    connection.requireExtension(&xcb_damage_id, "DAMAGE");
    // The server answers nothing else of the extension before the client told it its version.
    const auto version =
        connection.wait(xcb_damage_query_version_reply, xcb_damage_query_version(connection.raw(), 1, 1));
    if (!version || (version->major_version == 1 && version->minor_version < 1)) {
        throw X11Error(X11Error::Kind::missingExtension, "The X server lacks DAMAGE 1.1");
    }
}

DamageTracker::DamageTracker(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {
    xcb_connection_t* c = connection_->raw();
    notifyEvent_ =
        static_cast<std::uint8_t>(xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);
    region_ = xcb_generate_id(c);
    connection_->check(xcb_xfixes_create_region_checked(c, region_, 0, nullptr), "Making a damage region");
    damage_ = xcb_generate_id(c);
    // Damage of the root window takes in the drawing of every window on it.
    connection_->check(xcb_damage_create_checked(c, damage_, connection_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
                       "Following the screen's damage");
}

DamageTracker::~DamageTracker() {
    if (connection_->hasFailed()) return;
    xcb_damage_destroy(connection_->raw(), damage_);
    xcb_xfixes_destroy_region(connection_->raw(), region_);
    connection_->flush();
}

bool DamageTracker::handle(const xcb_generic_event_t& event) {
    if ((event.response_type & 0x7f) != notifyEvent_) return false;
    if (reinterpret_cast<const xcb_damage_notify_event_t&>(event).damage != damage_) return false;
    hasDamage_ = true;
    return true;
}

xcb_xfixes_fetch_region_cookie_t DamageTracker::take() {
    hasDamage_ = false;
    xcb_damage_subtract(connection_->raw(), damage_, XCB_NONE, region_);
    return xcb_xfixes_fetch_region(connection_->raw(), region_);
}

bool DamageTracker::touches(xcb_xfixes_fetch_region_cookie_t cookie, const CaptureArea& area) const {
    const auto reply = connection_->wait(xcb_xfixes_fetch_region_reply, cookie);
    if (!reply) throw X11Error(X11Error::Kind::requestFailed, "Reading the screen's damage failed");
    const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(reply.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
    for (int i = 0; i < count; ++i) {
        const CaptureArea changed{rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height};
        if (!changed.intersection(area).isEmpty()) return true;
    }
    return false;
}

}  // namespace amberglade::desktop
