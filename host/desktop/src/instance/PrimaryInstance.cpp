#include "amberglade/desktop/PrimaryInstance.h"

#include "amberglade/core/Log.h"
#include "privacy/ServerGrab.h"
#include "x11/X11Connection.h"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

namespace amberglade::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto ownerPollInterval = 50ms;
constexpr std::string_view showRequestName = "_AMBERGLADE_HOST_SHOW";

// One per user, so that two users sharing a display each have their host.
std::string selectionName() { return fmt::format("_AMBERGLADE_HOST_U{}", ::geteuid()); }

xcb_window_t createOwnerWindow(const X11Connection& x) {
    const xcb_window_t window = xcb_generate_id(x.raw());
    const std::uint32_t overrideRedirect = 1;
    x.check(xcb_create_window_checked(x.raw(), 0, window, x.root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect),
            "create the host's window");
    return window;
}

// Takes the selection when no one holds it; the holder, or XCB_NONE once it is ours. Under a server
// grab, so that of two launches at the same moment only one sees the selection free.
xcb_window_t takeUnlessHeld(const X11Connection& x, xcb_atom_t selection, xcb_window_t window) {
    xcb_window_t holder = XCB_NONE;
    {
        ServerGrab grab(x.raw());
        const auto owner = x.wait(xcb_get_selection_owner_reply, xcb_get_selection_owner(x.raw(), selection));
        if (!owner) throw InstanceError("The X server did not say whether a host runs");
        holder = owner->owner;
        if (holder == XCB_NONE) xcb_set_selection_owner(x.raw(), window, selection, XCB_CURRENT_TIME);
    }
    if (holder != XCB_NONE) return holder;
    const auto owner = x.wait(xcb_get_selection_owner_reply, xcb_get_selection_owner(x.raw(), selection));
    if (!owner || owner->owner != window) throw InstanceError("The X server did not let this host take its place");
    return XCB_NONE;
}

// Waits for the answer, so that the request has reached the running host before this launch ends.
void askToShow(const X11Connection& x, xcb_window_t holder, xcb_atom_t showRequest) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = holder;
    message.type = showRequest;
    // Without an event mask the server delivers it to the client that made the window.
    xcb_generic_error_t* error = xcb_request_check(
        x.raw(),
        xcb_send_event_checked(x.raw(), 0, holder, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message)));
    if (error != nullptr) {
        // The host ended meanwhile; the next launch takes its place.
        Log::connection().error("Couldn't ask the running host to show itself: X error {}", error->error_code);
        std::free(error);
    }
}

}  // namespace

PrimaryInstance::PrimaryInstance(std::shared_ptr<X11Connection> connection, std::uint32_t window,
                                 std::uint32_t showRequest)
    : connection_(std::move(connection)), window_(window), showRequest_(showRequest) {}

PrimaryInstance::~PrimaryInstance() = default;

int PrimaryInstance::fileDescriptor() const { return xcb_get_file_descriptor(connection_->raw()); }

bool PrimaryInstance::takeReopenRequests() {
    bool asked = false;
    // One read of the socket at most, then what that read brought: nothing is left buffered unseen
    // by the event loop, and a flood costs one buffer per turn.
    XcbReply<xcb_generic_event_t> event(xcb_poll_for_event(connection_->raw()));
    while (event) {
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
            if (message->window == window_ && message->type == showRequest_) asked = true;
        }
        event.reset(xcb_poll_for_queued_event(connection_->raw()));
    }
    return asked;
}

std::unique_ptr<PrimaryInstance> claimPrimaryInstance(std::chrono::milliseconds waitForLock) {
    std::shared_ptr<X11Connection> connection;
    try {
        connection = X11Connection::open();
    } catch (const X11Error& error) {
        throw InstanceError(fmt::format("Cannot reach the X server: {}", error.what()));
    }
    try {
        const X11Connection& x = *connection;
        const xcb_atom_t selection = x.atom(selectionName());
        const xcb_atom_t showRequest = x.atom(showRequestName);
        if (selection == XCB_ATOM_NONE || showRequest == XCB_ATOM_NONE)
            throw InstanceError("The X server did not name the host's selection");
        const xcb_window_t window = createOwnerWindow(x);
        const auto deadline = Clock::now() + waitForLock;
        for (;;) {
            const xcb_window_t holder = takeUnlessHeld(x, selection, window);
            if (holder == XCB_NONE)
                return std::unique_ptr<PrimaryInstance>(new PrimaryInstance(connection, window, showRequest));
            const auto now = Clock::now();
            if (now >= deadline) {
                askToShow(x, holder, showRequest);
                return nullptr;
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(ownerPollInterval, deadline - now));
        }
    } catch (const X11Error& error) {
        throw InstanceError(fmt::format("Cannot take the host's place on the X server: {}", error.what()));
    }
}

}  // namespace amberglade::desktop
