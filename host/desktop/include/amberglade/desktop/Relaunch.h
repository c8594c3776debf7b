#pragma once

#include <exception>
#include <string>

namespace amberglade::desktop {

struct RelaunchError : std::exception {
    explicit RelaunchError(std::string text) : description(std::move(text)) {}
    const char* what() const noexcept override { return description.c_str(); }

    std::string description;  // the system's own words (strerror)
};

// Starts this program again (/proc/self/exe with the arguments in /proc/self/cmdline) in a session
// of its own, with AMBERGLADE_RELAUNCHED=1 in its environment, an empty signal mask and default
// signal dispositions whatever this process blocks or ignores, and no descriptor but the standard
// three. Returns once the new program runs; the caller is expected to quit soon after (until then
// the new process is its child). Throws RelaunchError when it cannot be started, including an exec
// that fails. Reads the environment: call it where nothing changes the environment concurrently.
void relaunchSelf();

// True when this process was started by relaunchSelf(), which lets it wait for the host it
// replaces to quit. Unsets the variable either way; call it once, early in main.
bool wasRelaunched();

}  // namespace amberglade::desktop
