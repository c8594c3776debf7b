#include "PrivateXServer.h"

#include "ChildProcess.h"
#include "XServerProcess.h"

#include <cstdlib>
#include <string>

extern char** environ;

namespace amberglade::testing {

std::unique_ptr<PrivateXServer> PrivateXServer::start(int width, int height, std::string& whyNot) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const auto server = startXServerProcess({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "+extension", "RANDR",
                                             "+extension", "XTEST", "-nolisten", "tcp", "-noreset"},
                                            environ, whyNot);
    if (!server) return nullptr;
    const char* previous = std::getenv("DISPLAY");
    ::setenv("DISPLAY", server->display.c_str(), 1);
    return std::unique_ptr<PrivateXServer>(
        new PrivateXServer(server->display, server->pid, previous != nullptr ? previous : "", previous != nullptr));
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
