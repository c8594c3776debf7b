#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

struct CommandOutcome {
    bool succeeded = false;  // started and exited with status 0
    std::string output;      // standard output and error together
};

// Runs a program found on PATH to its end. Any thread.
CommandOutcome runCommand(const std::vector<std::string>& arguments);

// The same, with the command line and its output in `whyNot` when it did not succeed.
bool runCommand(const std::vector<std::string>& arguments, std::string& whyNot);

// Starts a program found on PATH with its standard output and error going to `logPath`; -1 when it
// could not be started.
pid_t spawnLogging(const std::vector<std::string>& arguments, const std::string& logPath);

// `arguments` started inside the network namespace `name` with their output going to `logPath`; -1
// when they could not be started. `ip netns exec` execs the program, so its pid ends it.
pid_t spawnInNamespace(const std::string& name, const std::vector<std::string>& arguments, const std::string& logPath);

// Runs `work` on a thread that has entered the network namespace `name`, and waits for it. False
// when the thread could not enter (then `work` does not run).
bool runInNamespace(const std::string& name, const std::function<void()>& work);

// Waits up to `limit` for `pid` to end and returns its exit status; none when it ended by a signal
// or had not ended in time, in which case it is ended now.
std::optional<int> awaitExit(pid_t pid, std::chrono::seconds limit);

// The whole text of a file; empty when it cannot be read.
std::string readText(const std::string& path);

}  // namespace amberglade::testing
