#pragma once

#include "amberglade/identity/PairingInvitation.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace amberglade::testing {

// The test host as a child process, with what it printed about itself. It inherits this
// process's environment, so it captures the test's own X server.
class HostProcess {
public:
    explicit HostProcess(const std::filesystem::path& folder);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The exit status, once the tool was asked to stop.
    int stop();

    std::uint16_t port = 0;
    std::optional<identity::PairingInvitation> invitation;

private:
    void readAnnouncement();

    pid_t pid_ = -1;
    std::FILE* output_ = nullptr;
};

}  // namespace amberglade::testing
