#include "amberglade/desktop/ScreenChanges.h"

#include "x11/X11Connection.h"

#include <xcb/randr.h>

namespace amberglade::desktop {
namespace {

// The version the displays are read with; a server below 1.2 sends no CRTC or output notifications.
constexpr std::uint32_t randrMajor = 1;
constexpr std::uint32_t randrMinor = 5;

constexpr std::uint16_t randrChanges =
    XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE;

class RandrScreenChanges final : public ScreenChanges {
public:
    RandrScreenChanges(std::shared_ptr<X11Connection> connection, std::uint8_t firstRandrEvent)
        : connection_(std::move(connection)), firstRandrEvent_(firstRandrEvent) {}

    int fileDescriptor() const override { return xcb_get_file_descriptor(connection_->raw()); }

    bool takeChanges() override {
        bool changed = false;
        while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(connection_->raw())}) {
            changed = tellsOfChange(*event) || changed;
        }
        return changed && !connection_->hasFailed();
    }

private:
    bool tellsOfChange(const xcb_generic_event_t& event) const {
        const std::uint8_t type = event.response_type & 0x7f;
        if (type == firstRandrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) return true;
        if (type == firstRandrEvent_ + XCB_RANDR_NOTIFY) return true;  // a CRTC or an output
        // Monitors set or deleted by a client reach others only as a configure notification of the root.
        if (type == XCB_CONFIGURE_NOTIFY) {
            return reinterpret_cast<const xcb_configure_notify_event_t&>(event).window == connection_->root();
        }
        return false;
    }

    std::shared_ptr<X11Connection> connection_;
    std::uint8_t firstRandrEvent_;
};

}  // namespace

std::unique_ptr<ScreenChanges> makeRandrScreenChanges() {
    try {
        auto connection = X11Connection::open();
        const auto* randr = xcb_get_extension_data(connection->raw(), &xcb_randr_id);
        if (randr == nullptr || !randr->present) return nullptr;
        const auto version = connection->wait(xcb_randr_query_version_reply,
                                              xcb_randr_query_version(connection->raw(), randrMajor, randrMinor));
        if (!version || (version->major_version == 1 && version->minor_version < 2)) return nullptr;
        connection->check(xcb_randr_select_input_checked(connection->raw(), connection->root(), randrChanges),
                          "Selecting RandR notifications");
        const std::uint32_t rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        connection->check(
            xcb_change_window_attributes_checked(connection->raw(), connection->root(), XCB_CW_EVENT_MASK, &rootEvents),
            "Selecting the root window's configure notifications");
        return std::make_unique<RandrScreenChanges>(std::move(connection), randr->first_event);
    } catch (const X11Error&) {
        return nullptr;
    }
}

}  // namespace amberglade::desktop
