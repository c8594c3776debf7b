#pragma once

#include "PrintingProcess.h"

#include "amberglade/identity/PairingInvitation.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// The test host as a child process, with what it printed about itself. It inherits this
// process's environment, so it captures the test's own X server. `options` go after the folder;
// `launcher` comes before the program, say {"ip", "netns", "exec", name} to run it in a network
// namespace (whose launcher must exec the program, so that stopping it stops the host).
class HostProcess {
public:
    explicit HostProcess(const std::filesystem::path& folder, const std::vector<std::string>& options = {},
                         const std::vector<std::string>& launcher = {});
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The exit status, once the tool was asked to stop.
    int stop() { return process_.stop(); }
    // Everything it prints: the port and invitation first, then what happens.
    PrintingProcess& output() { return process_; }

    std::uint16_t port = 0;
    std::optional<identity::PairingInvitation> invitation;

private:
    static std::vector<std::string> command(const std::filesystem::path& folder,
                                            const std::vector<std::string>& options,
                                            const std::vector<std::string>& launcher);

    PrintingProcess process_;
};

}  // namespace amberglade::testing
