#include "Command.h"

#include "ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace amberglade::testing {
namespace {

constexpr auto exitPoll = std::chrono::milliseconds(50);

}  // namespace

CommandOutcome runCommand(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {false, "no pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    auto argv = argumentVector(arguments);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    CommandOutcome outcome;
    char buffer[4096];
    for (ssize_t count; (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, count);
    ::close(pipeEnds[0]);
    if (failed != 0) {
        outcome.output = arguments.front() + " could not be started";
        return outcome;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return outcome;
}

pid_t spawnLogging(const std::vector<std::string>& arguments, const std::string& logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    auto argv = argumentVector(arguments);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

std::optional<int> awaitExit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        std::this_thread::sleep_for(exitPoll);
    }
    endProcess(pid);
    return std::nullopt;
}

std::string readText(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool runCommand(const std::vector<std::string>& arguments, std::string& whyNot) {
    const auto outcome = runCommand(arguments);
    if (!outcome.succeeded) {
        std::string command;
        for (const auto& argument : arguments) command += (command.empty() ? "" : " ") + argument;
        whyNot = command + " failed: " + outcome.output;
    }
    return outcome.succeeded;
}

pid_t spawnInNamespace(const std::string& name, const std::vector<std::string>& arguments, const std::string& logPath) {
    std::vector<std::string> command{"ip", "netns", "exec", name};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return spawnLogging(command, logPath);
}

bool runInNamespace(const std::string& name, const std::function<void()>& work) {
    bool entered = false;
    // setns moves only the calling thread, so a thread of its own keeps this one where it is.
    std::thread visitor([&] {
        const int handle = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (handle < 0) return;
        entered = ::setns(handle, CLONE_NEWNET) == 0;
        ::close(handle);
        if (entered) work();
    });
    visitor.join();
    return entered;
}

}  // namespace amberglade::testing
