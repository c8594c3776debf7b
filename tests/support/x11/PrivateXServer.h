#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace amberglade::testing {

// An Xvfb of the test's own on a free display number, with RANDR and XTEST. It sets DISPLAY for
// this process while it lives, so code that connects to "the" X server finds it.
class PrivateXServer {
public:
    // A screen of `width` x `height` pixels; none, with the reason in `whyNot`, when Xvfb cannot start.
    static std::unique_ptr<PrivateXServer> start(int width, int height, std::string& whyNot);
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    // The Xvfb process, for measuring or placing it.
    pid_t pid() const { return pid_; }

private:
    PrivateXServer(std::string display, pid_t pid, std::string previousDisplay, bool hadDisplay);

    std::string display_;
    pid_t pid_;
    std::string previousDisplay_;
    bool hadDisplay_;
};

}  // namespace amberglade::testing
