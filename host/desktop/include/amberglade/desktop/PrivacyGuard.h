#pragma once

#include "amberglade/core/FileDescriptor.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace amberglade::desktop {

// The host's side of the privacy guard, a small program that outlives a host that crashed, was
// killed or hung, and then applies whatever restore records Privacy Mode left on the X server. The
// two are joined by a socket pair: the guard restores when the host's end closes (however the host
// ended) or when no heartbeat came for the silence limit. The host's end is close-on-exec, so no
// program the host starts, nor a relaunched host, keeps the guard waiting. GUI thread only.
class PrivacyGuard {
public:
    // Starts `program` with the guard's end as descriptor 3 and no other of this process's
    // descriptors beyond the standard three. Absent, with the error log, when it cannot start.
    static std::unique_ptr<PrivacyGuard> start(const std::filesystem::path& program,
                                               std::chrono::seconds silenceLimit = std::chrono::seconds(15));
    // Closes the host's end, upon which the guard applies what is left and ends; waits at most 2 s
    // for it to end, and otherwise leaves it to finish on its own.
    ~PrivacyGuard();
    PrivacyGuard(const PrivacyGuard&) = delete;
    PrivacyGuard& operator=(const PrivacyGuard&) = delete;

    // Tells the guard the host still runs; call at least once per second. Never blocks: a beat the
    // socket has no room for is dropped, since the guard then has unread beats already.
    void heartbeat();

    pid_t pid() const { return pid_; }

private:
    PrivacyGuard(FileDescriptor hostEnd, pid_t pid) : hostEnd_(std::move(hostEnd)), pid_(pid) {}

    FileDescriptor hostEnd_;
    pid_t pid_;
};

}  // namespace amberglade::desktop
