/*
 * Plays the owner of the X clipboard. The constructor claims CLIPBOARD for a window of its own and
 * starts a thread that takes events off the connection. answer puts the wanted bytes in a property
 * on the requestor's window and notifies it, or opens an INCR transfer that sendNextPiece carries
 * on at each deletion of that property. transfers_ is touched only by that thread, while asked_ is
 * shared with callers under mutex_.
 */
#include "ClipboardOwner.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace amberglade::testing {

ClipboardOwner::ClipboardOwner(Formats formats, Answers answers, std::size_t incrementSize)
    : formats_(std::move(formats)),
      answers_(answers),
      incrementSize_(incrementSize),
      connection_(xcb_connect(nullptr, nullptr)) {
    // Without a server no thread starts. The destructor still disconnects, as xcb requires even
    // for a connection in error.
    if (xcb_connection_has_error(connection_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    // A selection needs a window as its owner; this one is input-only and never mapped, so nothing
    // shows on the screen.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    // atoms_ keeps the order of formats_, because answer turns a position in one into an index
    // into the other.
    for (const auto& [type, bytes] : formats_) atoms_.push_back(atom(type));
    xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
    // Owner once constructed: the server has dealt with the request before anyone else asks it.
    std::free(xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr));
    // Started last, when the atoms and the window that the thread reads are set.
    serving_ = std::thread([this] { serve(); });
}

ClipboardOwner::~ClipboardOwner() {
    // The thread sees the flag after at most about one 20 ms poll. It must be joined before the
    // disconnect, since it uses the connection until it ends.
    stopping_ = true;
    if (serving_.joinable()) serving_.join();
    xcb_disconnect(connection_);
}

std::vector<std::string> ClipboardOwner::asked() const {
    const std::lock_guard lock(mutex_);
    return asked_;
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
        // xcb may read several events from the socket at once, and poll would not report those
        // already queued, so the queue is emptied on each round.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            // The top bit only marks events that came through SendEvent, so it is masked off
            // before comparing.
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_SELECTION_REQUEST) answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
            if (type == XCB_PROPERTY_NOTIFY) sendNextPiece(*reinterpret_cast<xcb_property_notify_event_t*>(event));
            std::free(event);
        }
    }
}

void ClipboardOwner::answer(const xcb_selection_request_event_t& request) {
    const bool isTargets = request.target == targets_;
    const auto found = std::find(atoms_.begin(), atoms_.end(), request.target);
    const auto* format = found != atoms_.end() ? &formats_[static_cast<std::size_t>(found - atoms_.begin())] : nullptr;
    const std::string* bytes = format ? &format->second : nullptr;
    {
        const std::lock_guard lock(mutex_);
        asked_.push_back(isTargets ? "TARGETS" : (format ? format->first : "(unknown)"));
    }
    // Returning without a notify leaves the requestor waiting, as a hung program would. The
    // request has already been recorded, so asked() shows it even then.
    if (answers_ == Answers::nothing || (answers_ == Answers::onlyTargets && !isTargets)) return;

    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = request.property;
    if (isTargets) {
        std::vector<xcb_atom_t> offered{targets_};
        offered.insert(offered.end(), atoms_.begin(), atoms_.end());
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(offered.size()), offered.data());
    } else if (bytes) {
        if (incrementSize_ > 0 && bytes->size() > incrementSize_) {
            // The requestor's deletions of the property ask for the pieces.
            const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            // Selected before the INCR property is written, so that the requestor's first deletion
            // cannot be missed. Event masks are kept per client, so the requestor's own selection
            // is unaffected.
            xcb_change_window_attributes(connection_, request.requestor, XCB_CW_EVENT_MASK, &events);
            // A lower bound of the size, as the requestor must take it: the size of one piece.
            const auto leastSize = static_cast<std::uint32_t>(incrementSize_);
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr_, 32, 1,
                                &leastSize);
            transfers_.push_back(Transfer{request.requestor, request.property, request.target, *bytes});
        } else {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, request.target,
                                8, static_cast<std::uint32_t>(bytes->size()), bytes->data());
        }
    } else {
        // A notify with no property is how a selection owner refuses a target it cannot supply.
        notify.property = XCB_ATOM_NONE;
    }
    // Sent after the property request, so the data is in place when the requestor hears of it.
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(connection_);
}

void ClipboardOwner::sendNextPiece(const xcb_property_notify_event_t& deleted) {
    // Writing a piece raises a property event too; only a deletion asks for more.
    if (deleted.state != XCB_PROPERTY_DELETE) return;
    const auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& each) {
        return each.requestor == deleted.window && each.property == deleted.atom;
    });
    if (transfer == transfers_.end()) return;
    // The deletion of the empty piece closes the transfer. With 25 bytes in pieces of 10, the
    // first four deletions bring 10, 10, 5 and 0 bytes, and the fifth lands here.
    if (transfer->ended) {
        transfers_.erase(transfer);
        return;
    }
    // The last piece is an empty one.
    const std::size_t length = std::min(incrementSize_, transfer->bytes.size() - transfer->sent);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, transfer->requestor, transfer->property, transfer->target,
                        8, static_cast<std::uint32_t>(length), transfer->bytes.data() + transfer->sent);
    transfer->sent += length;
    transfer->ended = length == 0;
    xcb_flush(connection_);
}

}  // namespace amberglade::testing
