#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// A program of the product as a child of the test, in an environment the test makes up entirely,
// its output appended to a file the test shows when it fails. Used from the test's thread only.
class ProgramUnderTest {
public:
    // Starts `program` with `arguments` and exactly `environment` ("NAME=value" entries), nothing
    // inherited. `pid()` is -1 when it could not be started.
    ProgramUnderTest(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, const std::filesystem::path& output);
    // Ends it when it still runs: SIGTERM, then SIGKILL two seconds later.
    ~ProgramUnderTest();
    ProgramUnderTest(const ProgramUnderTest&) = delete;
    ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

    pid_t pid() const { return pid_; }
    // Reaps the program when it has ended.
    bool isRunning();
    // Sends SIGTERM.
    void terminate();
    // Sends SIGKILL, as a crash would end it.
    void kill();
    // The wait status once the program ended, or none while it still runs after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// "exit status 3", "killed by signal 6" and the like, for failure messages.
std::string describeWaitStatus(int status);

}  // namespace amberglade::testing
