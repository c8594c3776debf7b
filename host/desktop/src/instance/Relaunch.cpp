#include "amberglade/desktop/Relaunch.h"

#include "amberglade/desktop/ChildProcesses.h"
#include "children/SpawnFileActions.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace amberglade::desktop {
namespace {

constexpr const char* relaunchedVariable = "AMBERGLADE_RELAUNCHED";
constexpr const char* thisProgram = "/proc/self/exe";

std::vector<std::string> ownArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    if (!file) throw RelaunchError(std::strerror(errno));
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\0', start);
        arguments.emplace_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

// This environment with the marker set, any earlier value of it replaced.
std::vector<std::string> relaunchedEnvironment() {
    std::vector<std::string> environment;
    const std::string prefix = std::string(relaunchedVariable) + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::string_view(*entry).substr(0, prefix.size()) != prefix) environment.emplace_back(*entry);
    }
    environment.push_back(prefix + "1");
    return environment;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& string : strings) pointers.push_back(string.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

void relaunchSelf() {
    auto arguments = ownArguments();
    if (arguments.empty()) arguments.emplace_back(thisProgram);
    auto environment = relaunchedEnvironment();
    SpawnFileActions actions;
    if (const int closing = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1))
        throw RelaunchError(std::strerror(closing));
    // The new host must begin as any freshly started program does, whatever this one blocks.
    std::optional<CleanSpawnAttributes> attributes;
    try {
        attributes.emplace(POSIX_SPAWN_SETSID);
    } catch (const std::system_error& error) {
        throw RelaunchError(error.code().message());
    }
    pid_t child = 0;
    const auto argv = pointersTo(arguments);
    const auto envp = pointersTo(environment);
    // glibc's posix_spawn reports a failed exec as its own result, so success means the program runs.
    const int result = ::posix_spawn(&child, thisProgram, actions.get(), attributes->get(), argv.data(), envp.data());
    if (result != 0) throw RelaunchError(std::strerror(result));
}

bool wasRelaunched() {
    const char* value = std::getenv(relaunchedVariable);
    const bool relaunched = value != nullptr && std::strcmp(value, "1") == 0;
    ::unsetenv(relaunchedVariable);
    return relaunched;
}

}  // namespace amberglade::desktop
