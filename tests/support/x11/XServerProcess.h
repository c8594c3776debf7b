#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

struct XServerProcess {
    pid_t pid = -1;
    // ":N"
    std::string display;
};

// Starts an X server program (Xvfb, Xorg, Xephyr) whose `arguments` include "-displayfd 3", with
// `environment` as its environment, and waits until it names the display it took, which it does
// once it accepts clients. None, with the reason (the end of its error output) in `whyNot`, when
// it cannot start: it hangs for two minutes, or exits before naming a display three times over
// (each try is a fresh server).
std::optional<XServerProcess> startXServerProcess(const std::vector<std::string>& arguments, char** environment,
                                                  std::string& whyNot);

}  // namespace amberglade::testing
