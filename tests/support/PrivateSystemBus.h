#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace amberglade::testing {

// A dbus-daemon of the test's own, configured as a system bus that lets anyone own any name and
// send anything, listening on a socket in a temporary directory. While it lives the process's
// DBUS_SYSTEM_BUS_ADDRESS points to it, so the machine's own system bus is never touched. Started
// as a session bus, the same with DBUS_SESSION_BUS_ADDRESS.
class PrivateSystemBus {
public:
    enum class Kind { system, session };

    // None, with the reason in `whyNot`, when dbus-daemon cannot start.
    static std::unique_ptr<PrivateSystemBus> start(std::string& whyNot, Kind kind = Kind::system);
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // "unix:path=..."
    const std::string& address() const { return address_; }

private:
    PrivateSystemBus(std::string directory, pid_t pid, std::string address, const char* variable);

    const char* variable_;
    std::string directory_;
    pid_t pid_;
    std::string address_;
    std::optional<std::string> previousAddress_;
};

}  // namespace amberglade::testing
