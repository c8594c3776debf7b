#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace amberglade::desktop {

// Owns one xcb reply (or error) and frees it.
template <class T>
struct XcbFree {
    void operator()(T* pointer) const { std::free(pointer); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree<T>>;

struct X11Error : std::exception {
    enum class Kind {
        cannotConnect,     // no X server at the display, or the connection was refused
        missingExtension,  // the server lacks an extension the caller needs
        requestFailed,     // the server answered a request with an error, or the connection broke
    };

    X11Error(Kind kind, std::string detail);
    const char* what() const noexcept override { return message_.c_str(); }

    Kind kind;

private:
    std::string message_;
};

// One client connection to the X server, shared by whatever in the host talks to it (inventory,
// input, capture, cursor). xcb serialises requests itself, so any thread may use it.
class X11Connection {
public:
    // An X server answers a new client at once; one that has not after this long is taken for hung.
    static constexpr std::chrono::seconds connectDeadline{5};

    // Connects to `displayName`, or to $DISPLAY when empty, waiting at most `connectDeadline` for
    // the server (and logging a server that let it pass). While a server still holds an attempt
    // that passed its deadline, opening its display fails at once. Throws `X11Error`.
    static std::shared_ptr<X11Connection> open(std::string_view displayName = {});

    // The process's connection to $DISPLAY for requests with replies, opened on first use and again
    // once the old one broke (server restart). Absent when no X server can be reached. Code that
    // selects events or sends requests without replies opens a connection of its own, so that no
    // one has to drain events they did not ask for.
    static std::shared_ptr<X11Connection> shared();

    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* raw() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    int screenNumber() const { return screenNumber_; }
    bool hasFailed() const { return xcb_connection_has_error(connection_) != 0; }
    // True once the server has closed its end (it ended or restarted). xcb notices that only when
    // a request fails; the socket says so before anyone asks.
    bool serverHungUp() const;

    // Whether the server offers the extension; cheap after the first call for an extension.
    bool hasExtension(xcb_extension_t* extension) const;
    // Throws `missingExtension` when the server lacks it.
    void requireExtension(xcb_extension_t* extension, std::string_view name) const;

    // Waits for the reply to a request; absent when the server answered with an error, which is
    // dropped here rather than left in the event queue for whoever polls it.
    template <class Reply, class Cookie>
    XcbReply<Reply> wait(Reply* (*replyFunction)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                         Cookie cookie) const {
        xcb_generic_error_t* error = nullptr;
        XcbReply<Reply> reply(replyFunction(connection_, cookie, &error));
        std::free(error);
        return reply;
    }

    xcb_atom_t atom(std::string_view name, bool onlyIfExists = false) const;
    std::optional<std::string> atomName(xcb_atom_t atom) const;

    // Sends a request made with a `_checked` function and waits for its outcome; throws
    // `requestFailed` when the server refused it.
    void check(xcb_void_cookie_t cookie, std::string_view what) const;
    void flush() const { xcb_flush(connection_); }

private:
    X11Connection(xcb_connection_t* connection, xcb_screen_t* screen, int screenNumber);

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    int screenNumber_;
};

}  // namespace amberglade::desktop
