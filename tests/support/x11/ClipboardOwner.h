#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace amberglade::testing {

// Owns CLIPBOARD on $DISPLAY with several formats at once, as a word processor or file manager does,
// and serves them from a thread of its own until it ends; or, playing a program that hangs, answers
// only what it offers, or nothing at all.
class ClipboardOwner {
public:
    using Formats = std::vector<std::pair<std::string, std::string>>;
    enum class Answers { everything, onlyTargets, nothing };

    // With `incrementSize`, a format larger than that goes in pieces of that size (ICCCM's INCR).
    explicit ClipboardOwner(Formats formats, Answers answers = Answers::everything, std::size_t incrementSize = 0);
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // The targets asked for so far, in order, TARGETS included.
    std::vector<std::string> asked() const;

private:
    // A format going in pieces: the requestor deletes the property to ask for the next.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t target;
        std::string bytes;
        std::size_t sent = 0;
        bool ended = false;
    };

    xcb_atom_t atom(const std::string& name);
    void serve();
    void answer(const xcb_selection_request_event_t& request);
    void sendNextPiece(const xcb_property_notify_event_t& deleted);

    Formats formats_;
    Answers answers_;
    std::size_t incrementSize_;
    xcb_connection_t* connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    std::vector<xcb_atom_t> atoms_;
    std::vector<Transfer> transfers_;
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    std::atomic<bool> stopping_{false};
    std::thread serving_;
};

}  // namespace amberglade::testing
