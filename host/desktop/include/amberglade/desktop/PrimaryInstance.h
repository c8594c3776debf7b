#pragma once

#include "amberglade/core/FileDescriptor.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

namespace amberglade::desktop {

struct InstanceError : std::exception {
    explicit InstanceError(std::string text) : description(std::move(text)) {}
    const char* what() const noexcept override { return description.c_str(); }

    std::string description;
};

// This user's one running host. It holds an exclusive flock on host.lock in the folder where this
// user's programs meet ($XDG_RUNTIME_DIR/amberglade, or its stand-in in the temporary folder without
// XDG_RUNTIME_DIR; see RuntimeFolder.h) and listens on the Unix socket host.socket beside it; each
// connection to that socket is a later launch asking the running host to show itself. Used on one
// thread; its descriptors are close-on-exec, so programs the host starts hold neither the lock nor
// the socket.
class PrimaryInstance {
public:
    // Stops listening, removes the socket, then releases the lock.
    ~PrimaryInstance();
    PrimaryInstance(const PrimaryInstance&) = delete;
    PrimaryInstance& operator=(const PrimaryInstance&) = delete;

    // The listening socket, for the event loop to watch: readable when a later launch asked.
    int fileDescriptor() const { return listener_.get(); }

    // Accepts and closes the waiting connections without reading or blocking; true when there was
    // any. Takes at most a bounded number per call, so a flood is drained over several turns of the
    // event loop rather than holding it.
    bool takeReopenRequests();

private:
    friend std::unique_ptr<PrimaryInstance> claimPrimaryInstance(std::chrono::milliseconds waitForLock);
    PrimaryInstance(FileDescriptor lock, FileDescriptor listener, std::filesystem::path socket);

    FileDescriptor lock_;  // declared first so that it is released last
    FileDescriptor listener_;
    std::filesystem::path socket_;
};

// Claims the place of the running host. When another process holds the lock, waits up to
// `waitForLock` for it to go (zero for a plain launch; a relaunch waits for the host it replaces to
// quit). If it is still held, asks that host to show itself by connecting to its socket (at most
// two seconds) and returns nullptr. Blocks for at most `waitForLock` plus those two seconds.
// Throws InstanceError when there is no usable runtime folder (it, or XDG_RUNTIME_DIR above it, not
// a real folder of this user's closed to others), or when the lock or the socket cannot be set up.
std::unique_ptr<PrimaryInstance> claimPrimaryInstance(std::chrono::milliseconds waitForLock);

}  // namespace amberglade::desktop
