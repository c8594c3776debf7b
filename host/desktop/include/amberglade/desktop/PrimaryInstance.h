#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace amberglade::desktop {

class X11Connection;

struct InstanceError : std::exception {
    explicit InstanceError(std::string text) : description(std::move(text)) {}
    const char* what() const noexcept override { return description.c_str(); }

    std::string description;
};

// This user's one running host on this X display. It owns the selection _AMBERGLADE_HOST_U<uid> on
// the display through a window of its own: the X server is what every launch by this user on this
// display shares, whatever its environment (with or without XDG_RUNTIME_DIR, after su or over ssh),
// it keeps the records Privacy Mode restores from, and it drops the ownership as soon as the host's
// connection ends, however the host ended. A later launch asks the running host to show itself with
// a client message sent to that window. Used on one thread; the connection's socket is
// close-on-exec, so programs the host starts do not keep the host's place.
class PrimaryInstance {
public:
    // Closes the connection, upon which the server gives up the selection.
    ~PrimaryInstance();
    PrimaryInstance(const PrimaryInstance&) = delete;
    PrimaryInstance& operator=(const PrimaryInstance&) = delete;

    // The X connection's socket, for the event loop to watch: readable when a later launch asked.
    int fileDescriptor() const;

    // Takes the events that came without blocking; true when a later launch asked. Takes at most a
    // bounded number per call, so a flood is drained over several turns of the event loop rather
    // than holding it.
    bool takeReopenRequests();

private:
    friend std::unique_ptr<PrimaryInstance> claimPrimaryInstance(std::chrono::milliseconds waitForLock);
    PrimaryInstance(std::shared_ptr<X11Connection> connection, std::uint32_t window, std::uint32_t showRequest);

    std::shared_ptr<X11Connection> connection_;
    std::uint32_t window_;
    std::uint32_t showRequest_;
};

// Claims the place of the running host on $DISPLAY. When another process holds it, waits up to
// `waitForLock` for it to go (zero for a plain launch; a relaunch waits for the host it replaces to
// quit). If it is still held, asks that host to show itself and returns nullptr. Blocks for at most
// `waitForLock` plus the X server's round trips. Throws InstanceError when no X server can be reached
// or it refuses the selection.
std::unique_ptr<PrimaryInstance> claimPrimaryInstance(std::chrono::milliseconds waitForLock);

}  // namespace amberglade::desktop
