#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace amberglade::testing {

// Starts a program found on PATH with this process's environment; -1 when it cannot.
pid_t spawnProgram(const std::vector<std::string>& arguments);
// Runs a program to its end; true when it exits with 0.
bool runProgram(const std::vector<std::string>& arguments);
// Ends a program this test started and waits for it.
void stopProgram(pid_t& pid);
bool isOnPath(const std::string& program);

// A network namespace the test creates, with a veth pair whose two ends both stay inside it, a
// private system D-Bus and, once started, an Avahi daemon that serves only that veth. Avahi's
// clients reach the daemon through the bus socket, a file, so the test process itself stays in the
// machine's namespace while nothing it advertises or asks reaches the machine's own interfaces.
class AvahiNamespace {
public:
    // `busSocket` must be the path this process's DBUS_SYSTEM_BUS_ADDRESS names.
    explicit AvahiNamespace(std::filesystem::path busSocket);
    ~AvahiNamespace();
    AvahiNamespace(const AvahiNamespace&) = delete;
    AvahiNamespace& operator=(const AvahiNamespace&) = delete;

    // Makes the namespace and starts the bus. Skips the test where this machine cannot make
    // namespaces or lacks the tools; callers check IsSkipped() and HasFatalFailure() afterwards.
    // With `refuseClients` the bus's policy keeps every client away from the Avahi daemon.
    void create(bool refuseClients = false);
    void startAvahi();
    void stopAvahi();
    // Whether the daemon answers on the bus; needs dbus-send.
    bool isAvahiServing() const;
    // Stops the daemons and removes the namespace and the files; also done on destruction.
    void tearDown();

private:
    void writeConfigurations(bool refuseClients);

    std::filesystem::path busSocket_;
    std::string namespace_;
    std::string ownEnd_;
    std::filesystem::path folder_;
    pid_t dbus_ = -1;
    pid_t avahi_ = -1;
};

}  // namespace amberglade::testing
