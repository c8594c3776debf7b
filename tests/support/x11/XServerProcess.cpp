#include "XServerProcess.h"

#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

namespace amberglade::testing {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Only a guard against a server that hangs: a loaded machine can take many seconds to start one.
constexpr auto startGuard = 120s;

// The server writes the display number it took, then a line feed; the pipe ends early, with
// `exited` set, when it exits.
std::string readDisplayNumber(int fd, bool& exited) {
    std::string number;
    const auto deadline = steady_clock::now() + startGuard;
    for (auto now = steady_clock::now(); now < deadline; now = steady_clock::now()) {
        pollfd ready{fd, POLLIN, 0};
        const auto left = duration_cast<milliseconds>(deadline - now).count();
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1) {
            exited = true;
            break;
        }
        if (c == '\n') return number;
        number.push_back(c);
    }
    return {};
}

// The end of what the server wrote to its error stream, for the reason it did not start.
std::string endOf(int log) {
    constexpr off_t mostShown = 2048;
    const off_t size = ::lseek(log, 0, SEEK_END);
    const off_t from = size > mostShown ? size - mostShown : 0;
    std::string text(static_cast<std::size_t>(size - from), '\0');
    const ssize_t got = ::pread(log, text.data(), text.size(), from);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// One try: the server, or none with the reason in `whyNot` and whether it exited by itself.
std::optional<XServerProcess> tryStart(const std::vector<std::string>& arguments, char** environment,
                                       std::string& whyNot, bool& exited) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        whyNot = "no pipe";
        return std::nullopt;
    }
    const int log = ::memfd_create("x-server-errors", MFD_CLOEXEC);
    auto argv = argumentVector(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (log >= 0) {
        posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (failed != 0) {
        ::close(pipeEnds[0]);
        if (log >= 0) ::close(log);
        whyNot = arguments.front() + " is not installed";
        return std::nullopt;
    }
    const std::string number = readDisplayNumber(pipeEnds[0], exited);
    ::close(pipeEnds[0]);
    if (number.empty()) {
        endProcess(pid);
        whyNot = arguments.front() + " did not start: " + (log >= 0 ? endOf(log) : "");
    }
    if (log >= 0) ::close(log);
    if (number.empty()) return std::nullopt;
    return XServerProcess{pid, ":" + number};
}

}  // namespace

std::optional<XServerProcess> startXServerProcess(const std::vector<std::string>& arguments, char** environment,
                                                  std::string& whyNot) {
    // Started beside many others, a server has been seen to exit at once before naming a
    // display; a fresh one is tried then, and the last one's error output kept as the reason.
    constexpr int tries = 3;
    bool exited = true;
    std::optional<XServerProcess> server;
    for (int tried = 0; !server && exited && tried < tries; ++tried) {
        exited = false;
        server = tryStart(arguments, environment, whyNot, exited);
    }
    return server;
}

}  // namespace amberglade::testing
