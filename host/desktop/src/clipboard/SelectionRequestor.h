#pragma once

#include "amberglade/desktop/ClipboardReader.h"
#include "x11/X11Connection.h"

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::desktop {

// The asking end of the X CLIPBOARD selection: a connection and a window of its own, on which
// owners write their answers. Used on one thread at a time. Where the server has XFIXES, a change
// of the clipboard's owner ends the read under way at once.
class SelectionRequestor {
public:
    // Throws `X11Error`.
    static std::unique_ptr<SelectionRequestor> open();
    ~SelectionRequestor();
    SelectionRequestor(const SelectionRequestor&) = delete;
    SelectionRequestor& operator=(const SelectionRequestor&) = delete;

    // One read of the clipboard as it is now, waiting for its owner until `deadline` at the latest.
    // Never throws.
    ClipboardCopy read(const ClipboardReader::Choice& choose, std::chrono::steady_clock::time_point deadline);
    // True once the connection broke or the server went away: open a new one.
    bool isBroken() const;

private:
    struct Fetched;
    struct Stop;
    using Clock = std::chrono::steady_clock;
    // Owners write into one of these in turn, so an answer that comes too late for one request never
    // lands in the property the next requests are read from.
    static constexpr std::size_t propertyCount = 4;

    SelectionRequestor(std::shared_ptr<X11Connection> connection, xcb_window_t window);

    void watchOwner(std::uint32_t changes);
    ClipboardCopy ask(const ClipboardReader::Choice& choose);

    // The formats offered, each with its atom in `atoms`; none when the owner offers none it could name.
    std::vector<std::string> offeredFormats(std::map<std::string, xcb_atom_t>& atoms);
    Fetched fetch(xcb_atom_t target, std::size_t mostBytes);
    // Takes what the owner wrote into `property` and deletes it, which tells the owner to go on.
    Fetched take(xcb_atom_t property, std::size_t mostBytes);
    Fetched takeIncrementally(xcb_atom_t property, std::size_t mostBytes);
    // The next event `wanted` picks; throws `Stop` at the deadline, when the clipboard changed hands
    // after the read began, or when the connection broke.
    XcbReply<xcb_generic_event_t> next(const std::function<bool(const xcb_generic_event_t&)>& wanted);
    bool tellsOfNewOwner(const xcb_generic_event_t& event) const;

    std::shared_ptr<X11Connection> connection_;
    xcb_window_t window_;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    std::array<xcb_atom_t, propertyCount> properties_{};
    std::size_t nextProperty_ = 0;
    std::optional<std::uint8_t> firstXfixesEvent_;

    // Of the read under way.
    Clock::time_point deadline_;
    unsigned int readBegan_ = 0;  // the sequence number of its first request
};

}  // namespace amberglade::desktop
