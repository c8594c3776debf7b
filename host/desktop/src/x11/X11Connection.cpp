#include "x11/X11Connection.h"

#include "amberglade/core/Log.h"

#include <fmt/format.h>
#include <poll.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace amberglade::desktop {
namespace {

// One xcb_connect, carried out on a thread of its own: xcb takes no time limit, and a server that
// accepts the socket but never answers keeps xcb_connect waiting for as long as it lives.
struct ConnectAttempt {
    std::mutex mutex;
    std::condition_variable finished;
    bool isFinished = false;
    bool isAbandoned = false;
    xcb_connection_t* connection = nullptr;
    int screenNumber = 0;
};

// Displays whose server still holds an attempt that outlived its deadline. While one does, asking
// it again would only leave one more thread waiting on it. Never destroyed: a held attempt may end
// while the process exits.
struct HungDisplays {
    std::mutex mutex;
    std::set<std::string> names;
};

HungDisplays& hungDisplays() {
    static auto* displays = new HungDisplays;
    return *displays;
}

// The display xcb would connect to for `name`: the name itself, or $DISPLAY for an empty one.
std::string displayToConnect(const std::string& name) {
    if (!name.empty()) return name;
    const char* display = std::getenv("DISPLAY");
    return display != nullptr ? display : "";
}

// The attempt's own thread: hands the connection over, or closes it when nobody waits any more.
void attemptConnection(const std::shared_ptr<ConnectAttempt>& attempt, const std::string& display) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screenNumber);
    std::unique_lock lock(attempt->mutex);
    if (attempt->isAbandoned) {
        lock.unlock();
        xcb_disconnect(connection);
        auto& hung = hungDisplays();
        const std::lock_guard hungLock(hung.mutex);
        hung.names.erase(display);
        return;
    }
    attempt->connection = connection;
    attempt->screenNumber = screenNumber;
    attempt->isFinished = true;
    attempt->finished.notify_one();
}

// Connects as xcb_connect does, giving up after `X11Connection::connectDeadline`; the attempt then
// goes on alone and closes whatever it gets. The display is named, never left for xcb to read from
// the environment on the attempt's thread.
xcb_connection_t* connectWithDeadline(const std::string& display, int& screenNumber) {
    {
        auto& hung = hungDisplays();
        const std::lock_guard lock(hung.mutex);
        if (hung.names.contains(display)) {
            throw X11Error(X11Error::Kind::cannotConnect,
                           fmt::format("The X server at '{}' has not answered an earlier connection yet", display));
        }
    }
    auto attempt = std::make_shared<ConnectAttempt>();
    std::thread worker;
    try {
        worker = std::thread(attemptConnection, attempt, display);
    } catch (const std::system_error& error) {
        throw X11Error(X11Error::Kind::cannotConnect,
                       fmt::format("Cannot connect to the X server at '{}': {}", display, error.what()));
    }
    worker.detach();

    std::unique_lock lock(attempt->mutex);
    if (!attempt->finished.wait_for(lock, X11Connection::connectDeadline, [&] { return attempt->isFinished; })) {
        // Listed under the attempt's lock, so the attempt, once it ends, finds the display there to remove.
        attempt->isAbandoned = true;
        {
            auto& hung = hungDisplays();
            const std::lock_guard hungLock(hung.mutex);
            hung.names.insert(display);
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(X11Connection::connectDeadline).count();
        Log::capture().error("The X server at {} did not answer a new connection within {} s; not waiting longer",
                             display, seconds);
        throw X11Error(X11Error::Kind::cannotConnect,
                       fmt::format("The X server at '{}' did not answer within {} s", display, seconds));
    }
    screenNumber = attempt->screenNumber;
    return attempt->connection;
}

}  // namespace

X11Error::X11Error(Kind failure, std::string detail) : kind(failure), message_(std::move(detail)) {}

std::shared_ptr<X11Connection> X11Connection::open(std::string_view displayName) {
    const std::string display = displayToConnect(std::string(displayName));
    int screenNumber = 0;
    xcb_connection_t* connection = connectWithDeadline(display, screenNumber);
    if (const int problem = xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        throw X11Error(X11Error::Kind::cannotConnect,
                       fmt::format("Cannot connect to the X server at '{}' (xcb error {})", display, problem));
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        throw X11Error(X11Error::Kind::cannotConnect, "The X server has no such screen");
    }
    return std::shared_ptr<X11Connection>(new X11Connection(connection, screens.data, screenNumber));
}

std::shared_ptr<X11Connection> X11Connection::shared() {
    static std::mutex mutex;
    static std::shared_ptr<X11Connection> connection;
    const std::lock_guard lock(mutex);
    if (!connection || connection->hasFailed() || connection->serverHungUp()) {
        try {
            connection = open();
        } catch (const X11Error&) {
            connection.reset();
        }
    }
    return connection;
}

X11Connection::X11Connection(xcb_connection_t* connection, xcb_screen_t* screen, int screenNumber)
    : connection_(connection), screen_(screen), screenNumber_(screenNumber) {}

X11Connection::~X11Connection() { xcb_disconnect(connection_); }

bool X11Connection::serverHungUp() const {
    pollfd socket{xcb_get_file_descriptor(connection_), POLLRDHUP, 0};
    return ::poll(&socket, 1, 0) > 0 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool X11Connection::hasExtension(xcb_extension_t* extension) const {
    const xcb_query_extension_reply_t* reply = xcb_get_extension_data(connection_, extension);
    return reply != nullptr && reply->present;
}

void X11Connection::requireExtension(xcb_extension_t* extension, std::string_view name) const {
    if (!hasExtension(extension)) {
        throw X11Error(X11Error::Kind::missingExtension, fmt::format("The X server lacks the {} extension", name));
    }
}

xcb_atom_t X11Connection::atom(std::string_view name, bool onlyIfExists) const {
    const auto cookie =
        xcb_intern_atom(connection_, onlyIfExists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data());
    const auto reply = wait(xcb_intern_atom_reply, cookie);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::optional<std::string> X11Connection::atomName(xcb_atom_t atom) const {
    if (atom == XCB_ATOM_NONE) return std::nullopt;
    const auto reply = wait(xcb_get_atom_name_reply, xcb_get_atom_name(connection_, atom));
    if (!reply) return std::nullopt;
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

void X11Connection::check(xcb_void_cookie_t cookie, std::string_view what) const {
    const XcbReply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
    if (error) {
        throw X11Error(X11Error::Kind::requestFailed,
                       fmt::format("{} failed with X error {}", what, static_cast<int>(error->error_code)));
    }
    if (hasFailed()) {
        throw X11Error(X11Error::Kind::requestFailed, fmt::format("{} failed: the X connection broke", what));
    }
}

}  // namespace amberglade::desktop
