#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// The real host program as a child of the test, in an environment the test makes up entirely, its
// output appended to a file the test shows when it fails. Used from the test's thread only.
class HostProgram {
public:
    // Starts the program with exactly `environment` ("NAME=value" entries) and nothing inherited.
    // `pid()` is -1 when it could not be started.
    HostProgram(const std::vector<std::string>& environment, const std::filesystem::path& output);
    // Ends it when it still runs: SIGTERM, then SIGKILL two seconds later.
    ~HostProgram();
    HostProgram(const HostProgram&) = delete;
    HostProgram& operator=(const HostProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Reaps the program when it has ended.
    bool isRunning();
    // Sends SIGTERM.
    void terminate();
    // The wait status once the program ended, or none while it still runs after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// "exit status 3", "killed by signal 6" and the like, for failure messages.
std::string describeWaitStatus(int status);

}  // namespace amberglade::testing
