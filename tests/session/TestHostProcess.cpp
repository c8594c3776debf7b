#include "TestHostProcess.h"

namespace amberglade::testing {

using namespace amberglade::identity;

HostProcess::HostProcess(const std::filesystem::path& folder, const std::vector<std::string>& options,
                         const std::vector<std::string>& launcher)
    : process_(command(folder, options, launcher)) {
    if (const auto line = process_.waitForLineStartingWith("port ", std::chrono::seconds(30))) {
        port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    }
    if (const auto line = process_.waitForLineStartingWith("invitation ", std::chrono::seconds(30))) {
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
