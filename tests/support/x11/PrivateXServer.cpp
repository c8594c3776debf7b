#include "PrivateXServer.h"

#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace amberglade::testing {
namespace {

using namespace std::chrono_literals;

// Xvfb writes the display number it took, then a line feed, once it accepts clients.
std::string readDisplayNumber(int fd) {
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return number;
        number.push_back(c);
    }
    return {};
}

}  // namespace

std::unique_ptr<PrivateXServer> PrivateXServer::start(int width, int height, std::string& whyNot) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        whyNot = "no pipe";
        return nullptr;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::vector<std::string> arguments{
        "Xvfb", "-displayfd", "3", "-screen", "0", screen, "+extension", "RANDR", "+extension", "XTEST",
        "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (failed != 0) {
        ::close(pipeEnds[0]);
        whyNot = "Xvfb is not installed";
        return nullptr;
    }
    const std::string number = readDisplayNumber(pipeEnds[0]);
    ::close(pipeEnds[0]);
    if (number.empty()) {
        endProcess(pid);
        whyNot = "Xvfb did not start";
        return nullptr;
    }

    const char* previous = std::getenv("DISPLAY");
    const std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    return std::unique_ptr<PrivateXServer>(
        new PrivateXServer(display, pid, previous != nullptr ? previous : "", previous != nullptr));
}

PrivateXServer::PrivateXServer(std::string display, pid_t pid, std::string previousDisplay, bool hadDisplay)
    : display_(std::move(display)), pid_(pid), previousDisplay_(std::move(previousDisplay)), hadDisplay_(hadDisplay) {}

PrivateXServer::~PrivateXServer() {
    endProcess(pid_);
    if (hadDisplay_) {
        ::setenv("DISPLAY", previousDisplay_.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

}  // namespace amberglade::testing
