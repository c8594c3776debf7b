/*
 * Reads the X clipboard by asking its owner to convert it, format by format, into properties of a
 * window made for the purpose. A read asks for the list of offered formats, lets the caller
 * choose, then fetches the chosen ones one after another, whole or in pieces. The waits for the
 * owner's answers go through `next`, which also watches the deadline, the connection and changes
 * of owner. Whatever cuts a read short is thrown as a `Stop` and becomes the copy's outcome in
 * `ask`.
 */
#include "clipboard/SelectionRequestor.h"

#include <fmt/format.h>
#include <poll.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace amberglade::desktop {
namespace {

// Room for the names of 4096 formats; owners offer a few dozen.
constexpr std::size_t mostTargetsBytes = 16 * 1024;

// Covers the ways a clipboard changes hands: another window takes it, or its owner's window or
// client goes away.
constexpr std::uint32_t clipboardChanges = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                           XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                           XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;

// The top bit marks events that a client sent with SendEvent, which is how owners deliver
// SelectionNotify. Unmasked, those answers would match no type.
std::uint8_t eventType(const xcb_generic_event_t& event) { return event.response_type & 0x7f; }

}  // namespace

// The outcome of one conversion. It starts as a refusal, so returning `{}` means that the owner
// gave nothing for this format; `format` is the property's unit in bits: 8, 16 or 32.
struct SelectionRequestor::Fetched {
    enum class Kind { bytes, refused, tooLarge };
    Kind kind = Kind::refused;
    std::string bytes;
    std::uint8_t format = 8;
};

// Thrown to leave the nested waits of a read from whatever depth, and caught in `ask`. Unlike a
// refused or oversized format, it ends the whole read.
struct SelectionRequestor::Stop {
    ClipboardCopy::Outcome outcome;
    std::string problem;
};

std::unique_ptr<SelectionRequestor> SelectionRequestor::open() {
    auto connection = X11Connection::open();
    xcb_connection_t* raw = connection->raw();
    const xcb_window_t window = xcb_generate_id(raw);
    // Owners write their answers onto it; the property changes tell how a large answer goes on.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    connection->check(xcb_create_window_checked(raw, XCB_COPY_FROM_PARENT, window, connection->root(), 0, 0, 1, 1, 0,
                                                XCB_WINDOW_CLASS_INPUT_OUTPUT, connection->screen()->root_visual,
                                                XCB_CW_EVENT_MASK, &events),
                      "Creating the clipboard's window");
    std::unique_ptr<SelectionRequestor> requestor(new SelectionRequestor(connection, window));
    requestor->clipboard_ = connection->atom("CLIPBOARD");
    requestor->targets_ = connection->atom("TARGETS");
    requestor->incr_ = connection->atom("INCR");
    for (std::size_t index = 0; index < propertyCount; ++index) {
        requestor->properties_[index] = connection->atom(fmt::format("AMBERGLADE_CLIPBOARD_{}", index));
    }
    // XFIXES wants its version negotiated before other requests. Event numbers of extensions are
    // assigned by the server, so the first one is kept to recognise them; while it is empty,
    // changes of owner go unnoticed and a read relies on the deadline.
    if (connection->hasExtension(&xcb_xfixes_id) &&
        connection->wait(xcb_xfixes_query_version_reply, xcb_xfixes_query_version(raw, 5, 0))) {
        requestor->firstXfixesEvent_ = xcb_get_extension_data(raw, &xcb_xfixes_id)->first_event;
    }
    return requestor;
}

SelectionRequestor::SelectionRequestor(std::shared_ptr<X11Connection> connection, xcb_window_t window)
    : connection_(std::move(connection)), window_(window) {}

// The window goes with the connection.
SelectionRequestor::~SelectionRequestor() = default;

bool SelectionRequestor::isBroken() const { return connection_->hasFailed() || connection_->serverHungUp(); }

ClipboardCopy SelectionRequestor::read(const ClipboardReader::Choice& choose, Clock::time_point deadline) {
    deadline_ = deadline;
    // Told of new owners only while reading, so that nothing piles up for a reader nobody asks.
    watchOwner(clipboardChanges);
    ClipboardCopy copy = ask(choose);
    // Reached after a `Stop` too, since `ask` catches it. Notices already on their way may still
    // turn up in the next read, where `tellsOfNewOwner` drops them by their sequence number.
    watchOwner(0);
    return copy;
}

void SelectionRequestor::watchOwner(std::uint32_t changes) {
    if (!firstXfixesEvent_) return;
    xcb_xfixes_select_selection_input(connection_->raw(), window_, clipboard_, changes);
    connection_->flush();
}

ClipboardCopy SelectionRequestor::ask(const ClipboardReader::Choice& choose) {
    ClipboardCopy copy;
    try {
        const xcb_get_selection_owner_cookie_t ownerCookie = xcb_get_selection_owner(connection_->raw(), clipboard_);
        // Kept before the wait, because a change that follows this request already makes the read
        // outdated.
        readBegan_ = ownerCookie.sequence;
        const auto owner = connection_->wait(xcb_get_selection_owner_reply, ownerCookie);
        if (!owner) throw Stop{ClipboardCopy::Outcome::failed, "The X connection broke"};
        // Without an owner there is nobody to ask, and the copy goes back with the outcome it was
        // created with.
        if (owner->owner == XCB_WINDOW_NONE) return copy;
        std::map<std::string, xcb_atom_t> atoms;
        copy.offered = offeredFormats(atoms);
        if (copy.offered.empty()) return copy;
        for (const ClipboardReader::Wanted& wanted : choose(copy.offered)) {
            const auto atom = atoms.find(wanted.format);
            // A format that was chosen but not offered is skipped. One that the owner refuses
            // shows up in neither `formats` nor `tooLarge`, and the read goes on.
            if (atom == atoms.end()) continue;
            Fetched fetched = fetch(atom->second, wanted.mostBytes);
            if (fetched.kind == Fetched::Kind::bytes) copy.formats.emplace(wanted.format, std::move(fetched.bytes));
            if (fetched.kind == Fetched::Kind::tooLarge) copy.tooLarge.push_back(wanted.format);
        }
        copy.outcome = ClipboardCopy::Outcome::copied;
    } catch (const Stop& stop) {
        // Formats fetched before the stop remain in the copy, so the outcome tells whether it is
        // complete.
        copy.outcome = stop.outcome;
        copy.problem = stop.problem;
    }
    return copy;
}

std::vector<std::string> SelectionRequestor::offeredFormats(std::map<std::string, xcb_atom_t>& atoms) {
    const Fetched targets = fetch(targets_, mostTargetsBytes);
    // Atoms are 32-bit values, so a list in another unit can't be read as atoms and counts as no
    // offer.
    if (targets.kind != Fetched::Kind::bytes || targets.format != 32) return {};
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    std::vector<xcb_atom_t> offered(targets.bytes.size() / sizeof(xcb_atom_t));
    std::memcpy(offered.data(), targets.bytes.data(), offered.size() * sizeof(xcb_atom_t));
    // Asked all at once: one wait for the server, however many formats.
    for (const xcb_atom_t atom : offered) cookies.push_back(xcb_get_atom_name(connection_->raw(), atom));
    std::vector<std::string> names;
    for (std::size_t index = 0; index < offered.size(); ++index) {
        const auto reply = connection_->wait(xcb_get_atom_name_reply, cookies[index]);
        // The server answers with an error for an atom that doesn't exist, and just that one is
        // left out. A broken connection gives no reply either, hence the check after the loop.
        if (!reply) continue;
        std::string name(xcb_get_atom_name_name(reply.get()),
                         static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
        // A format listed twice is named once, with the atom that came first.
        if (atoms.emplace(name, offered[index]).second) names.push_back(std::move(name));
    }
    if (connection_->hasFailed()) throw Stop{ClipboardCopy::Outcome::failed, "The X connection broke"};
    return names;
}

SelectionRequestor::Fetched SelectionRequestor::fetch(xcb_atom_t target, std::size_t mostBytes) {
    // With four properties, a request made through the first gets it again only four requests
    // later, so a late answer meanwhile names a property that the current wait doesn't accept.
    const xcb_atom_t property = properties_[nextProperty_];
    nextProperty_ = (nextProperty_ + 1) % propertyCount;
    xcb_convert_selection(connection_->raw(), window_, clipboard_, target, property, XCB_CURRENT_TIME);
    connection_->flush();
    const auto answer = next([&](const xcb_generic_event_t& event) {
        if (eventType(event) != XCB_SELECTION_NOTIFY) return false;
        const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
        return notify.requestor == window_ && notify.selection == clipboard_ && notify.target == target &&
               (notify.property == property || notify.property == XCB_ATOM_NONE);
    });
    if (reinterpret_cast<const xcb_selection_notify_event_t&>(*answer).property == XCB_ATOM_NONE) return {};
    return take(property, mostBytes);
}

SelectionRequestor::Fetched SelectionRequestor::take(xcb_atom_t property, std::size_t mostBytes) {
    // The length is asked for in units of 4 bytes, rounded up past the limit. For 10 bytes that is
    // 3 units, or 12 bytes: a value of 11 arrives whole and fails the comparison of lengths below,
    // one of 13 leaves `bytes_after` at 1.
    const auto units = static_cast<std::uint32_t>(std::min<std::size_t>(mostBytes / 4 + 1, UINT32_MAX));
    const auto reply = connection_->wait(
        xcb_get_property_reply,
        xcb_get_property(connection_->raw(), 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, units));
    if (!reply) {
        if (connection_->hasFailed()) throw Stop{ClipboardCopy::Outcome::failed, "The X connection broke"};
        return {};
    }
    if (reply->type == XCB_ATOM_NONE) return {};
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    if (reply->type == incr_) {
        // Its value is no less than the size to come; reading it started the transfer.
        std::uint32_t leastSize = 0;
        if (length >= sizeof leastSize) std::memcpy(&leastSize, xcb_get_property_value(reply.get()), sizeof leastSize);
        if (leastSize > mostBytes) return {Fetched::Kind::tooLarge};
        return takeIncrementally(property, mostBytes);
    }
    if (reply->bytes_after > 0 || length > mostBytes) {
        // Left whole by the server, which deletes only what was read to its end.
        xcb_delete_property(connection_->raw(), window_, property);
        return {Fetched::Kind::tooLarge};
    }
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return {Fetched::Kind::bytes, std::string(value, length), reply->format};
}

SelectionRequestor::Fetched SelectionRequestor::takeIncrementally(xcb_atom_t property, std::size_t mostBytes) {
    Fetched whole{Fetched::Kind::bytes};
    for (;;) {
        // The event for the announcement itself came before the owner's SelectionNotify and was
        // dropped during the wait in `fetch`, so a new value here is a piece.
        next([&](const xcb_generic_event_t& event) {
            if (eventType(event) != XCB_PROPERTY_NOTIFY) return false;
            const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            return notify.window == window_ && notify.atom == property && notify.state == XCB_PROPERTY_NEW_VALUE;
        });
        // The limit holds for the sum: with 100 bytes allowed and 60 received, the next piece may
        // have 40. The subtraction can't wrap, as `take` returns no more bytes than it was
        // allowed.
        Fetched piece = take(property, mostBytes - whole.bytes.size());
        // The owner gives up on a transfer whose pieces are no longer taken.
        if (piece.kind != Fetched::Kind::bytes) return piece;
        // An empty piece is the owner's sign that the transfer is complete.
        if (piece.bytes.empty()) return whole;
        whole.bytes += piece.bytes;
        whole.format = piece.format;
    }
}

XcbReply<xcb_generic_event_t> SelectionRequestor::next(const std::function<bool(const xcb_generic_event_t&)>& wanted) {
    for (;;) {
        // Queued events are looked at before the clock, so an answer that has already arrived
        // counts even when the deadline has just passed. Events that nobody wants are dropped,
        // among them late answers to earlier requests.
        while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(connection_->raw())}) {
            if (tellsOfNewOwner(*event)) throw Stop{ClipboardCopy::Outcome::changed, {}};
            if (wanted(*event)) return event;
        }
        if (connection_->hasFailed()) throw Stop{ClipboardCopy::Outcome::failed, "The X connection broke"};
        // Rounded up, because 0.4 ms cut down to 0 would look like a passed deadline. The result
        // of the poll isn't needed: the loop checks events, connection and time again after each
        // wake.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) throw Stop{ClipboardCopy::Outcome::unanswered, {}};
        pollfd socket{xcb_get_file_descriptor(connection_->raw()), POLLIN, 0};
        ::poll(&socket, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    }
}

bool SelectionRequestor::tellsOfNewOwner(const xcb_generic_event_t& event) const {
    if (!firstXfixesEvent_ || eventType(event) != *firstXfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
    const auto& notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
    // An event carries the number of the last request of ours the server had seen: one at or after the
    // owner was asked for tells of a change since.
    const auto sinceRead = static_cast<std::int32_t>(event.full_sequence - readBegan_);
    return notify.selection == clipboard_ && sinceRead >= 0;
}

}  // namespace amberglade::desktop
