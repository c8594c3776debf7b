#include "PrivateSystemBus.h"

#include "ChildProcess.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace amberglade::testing {

std::unique_ptr<PrivateSystemBus> PrivateSystemBus::start(std::string& whyNot, Kind kind) {
    char pattern[] = "/tmp/amberglade-bus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        whyNot = "no temporary directory";
        return nullptr;
    }
    const std::string directory = pattern;
    const std::string socket = directory + "/bus";
    std::ofstream(directory + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>"
        << (kind == Kind::system ? "system" : "session") << "</type><listen>unix:path=" << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    const pid_t pid =
        spawnQuietly({"dbus-daemon", "--config-file=" + directory + "/bus.conf", "--nofork", "--nopidfile"}, environ);
    if (pid < 0) {
        std::filesystem::remove_all(directory);
        whyNot = "dbus-daemon is not installed";
        return nullptr;
    }
    // Made before waiting, so that a daemon that never listens is still ended and its directory removed.
    const char* variable = kind == Kind::system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
    std::unique_ptr<PrivateSystemBus> bus(new PrivateSystemBus(directory, pid, "unix:path=" + socket, variable));
    for (int i = 0; i < 250 && !acceptsConnections(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!acceptsConnections(socket)) {
        whyNot = "dbus-daemon did not start listening";
        return nullptr;
    }
    return bus;
}

PrivateSystemBus::PrivateSystemBus(std::string directory, pid_t pid, std::string address, const char* variable)
    : variable_(variable), directory_(std::move(directory)), pid_(pid), address_(std::move(address)) {
    if (const char* previous = ::getenv(variable_)) previousAddress_ = previous;
    ::setenv(variable_, address_.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus() {
    if (previousAddress_) {
        ::setenv(variable_, previousAddress_->c_str(), 1);
    } else {
        ::unsetenv(variable_);
    }
    endProcess(pid_);
    std::filesystem::remove_all(directory_);
}

}  // namespace amberglade::testing
