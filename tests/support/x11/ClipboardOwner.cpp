#include "ClipboardOwner.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace amberglade::testing {

ClipboardOwner::ClipboardOwner(Formats formats)
    : formats_(std::move(formats)), connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    for (const auto& [type, bytes] : formats_) atoms_.push_back(atom(type));
    xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    serving_ = std::thread([this] { serve(); });
}

ClipboardOwner::~ClipboardOwner() {
    stopping_ = true;
    if (serving_.joinable()) serving_.join();
    xcb_disconnect(connection_);
}

xcb_atom_t ClipboardOwner::atom(const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

void ClipboardOwner::serve() {
    pollfd descriptor{xcb_get_file_descriptor(connection_), POLLIN, 0};
    while (!stopping_) {
        ::poll(&descriptor, 1, 20);
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
            }
            std::free(event);
        }
    }
}

void ClipboardOwner::answer(const xcb_selection_request_event_t& request) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = request.property;
    if (request.target == targets_) {
        std::vector<xcb_atom_t> offered{targets_};
        offered.insert(offered.end(), atoms_.begin(), atoms_.end());
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(offered.size()), offered.data());
    } else if (const auto found = std::find(atoms_.begin(), atoms_.end(), request.target); found != atoms_.end()) {
        const std::string& bytes = formats_[static_cast<std::size_t>(found - atoms_.begin())].second;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, request.target, 8,
                            static_cast<std::uint32_t>(bytes.size()), bytes.data());
    } else {
        notify.property = XCB_ATOM_NONE;
    }
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(connection_);
}

}  // namespace amberglade::testing
