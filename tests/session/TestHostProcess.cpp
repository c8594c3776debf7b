#include "TestHostProcess.h"

namespace amberglade::testing {

using namespace amberglade::identity;

HostProcess::HostProcess(const std::filesystem::path& folder, const std::vector<std::string>& options,
                         const std::vector<std::string>& launcher)
    : process_(command(folder, options, launcher)) {
    // The waits end when the tool prints or exits; the deadline only guards against a hang, since a
    // sanitized tool on a loaded machine takes many seconds to start.
    constexpr std::chrono::seconds startGuard{120};
    if (const auto line = process_.waitForLineStartingWith("port ", startGuard)) {
        port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    }
    if (const auto line = process_.waitForLineStartingWith("invitation ", startGuard)) {
        invitation = PairingInvitation::parse(line->substr(11));
    }
}

std::vector<std::string> HostProcess::command(const std::filesystem::path& folder,
                                              const std::vector<std::string>& options,
                                              const std::vector<std::string>& launcher) {
    std::vector<std::string> arguments = launcher;
    arguments.push_back(AMBERGLADE_TEST_HOST);
    arguments.push_back(folder.string());
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

}  // namespace amberglade::testing
