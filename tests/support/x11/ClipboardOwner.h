#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace amberglade::testing {

// Owns CLIPBOARD on $DISPLAY with several formats at once, as a word processor or file manager does,
// and serves them from a thread of its own until it ends.
class ClipboardOwner {
public:
    using Formats = std::vector<std::pair<std::string, std::string>>;

    explicit ClipboardOwner(Formats formats);
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

private:
    xcb_atom_t atom(const std::string& name);
    void serve();
    void answer(const xcb_selection_request_event_t& request);

    Formats formats_;
    xcb_connection_t* connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    std::vector<xcb_atom_t> atoms_;
    std::atomic<bool> stopping_{false};
    std::thread serving_;
};

}  // namespace amberglade::testing
