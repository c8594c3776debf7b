#include "AvahiNamespace.h"

#include "HelperMissing.h"
#include "QuicTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace amberglade::testing {

pid_t spawnProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

bool runProgram(const std::vector<std::string>& arguments) {
    const pid_t pid = spawnProgram(arguments);
    if (pid < 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void stopProgram(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

bool isOnPath(const std::string& program) { return runProgram({"sh", "-c", "command -v " + program + " >/dev/null"}); }

namespace {

// The bus binds its socket before it listens on it: until then the file is there, but a client
// that connects is refused and takes that for a bus without an Avahi daemon.
bool acceptsConnections(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace

AvahiNamespace::AvahiNamespace(std::filesystem::path busSocket) : busSocket_(std::move(busSocket)) {}

AvahiNamespace::~AvahiNamespace() { tearDown(); }

void AvahiNamespace::create(bool refuseClients) {
    for (const char* program : {"ip", "dbus-daemon", "avahi-daemon"}) {
        if (!isOnPath(program)) HELPER_MISSING() << program << " is not installed";
    }
    const std::string suffix = std::to_string(getpid() % 100000);
    namespace_ = "agmsg" + suffix;
    ownEnd_ = "agm" + suffix + "a";
    if (geteuid() != 0 || !runProgram({"ip", "netns", "add", namespace_})) {
        namespace_.clear();
        HELPER_MISSING() << "network namespaces cannot be made here";
    }
    const std::string peerEnd = "agm" + suffix + "b";
    const bool linked =
        runProgram({"ip", "-n", namespace_, "link", "add", ownEnd_, "type", "veth", "peer", "name", peerEnd}) &&
        runProgram({"ip", "-n", namespace_, "addr", "add", "10.213.7.1/24", "dev", ownEnd_}) &&
        runProgram({"ip", "-n", namespace_, "addr", "add", "10.213.7.2/24", "dev", peerEnd}) &&
        runProgram({"ip", "-n", namespace_, "link", "set", ownEnd_, "multicast", "on", "up"}) &&
        runProgram({"ip", "-n", namespace_, "link", "set", peerEnd, "multicast", "on", "up"});
    if (!linked) HELPER_MISSING() << "the namespace's veth pair cannot be made";

    std::string pattern = (std::filesystem::temp_directory_path() / "amberglade-avahi-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    folder_ = pattern;
    writeConfigurations(refuseClients);

    std::filesystem::create_directories(busSocket_.parent_path());
    dbus_ =
        spawnProgram({"dbus-daemon", "--config-file=" + (folder_ / "dbus.conf").string(), "--nofork", "--nopidfile"});
    ASSERT_GT(dbus_, 0);
    if (!eventually([&] { return acceptsConnections(busSocket_); })) {
        HELPER_MISSING() << "the private D-Bus did not start";
    }
}

void AvahiNamespace::writeConfigurations(bool refuseClients) {
    const std::string refusal =
        refuseClients
            ? R"(    <deny send_destination="org.freedesktop.Avahi" send_interface="org.freedesktop.Avahi.Server"/>
)"
            : "";
    std::ofstream(folder_ / "dbus.conf")
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)"
        << busSocket_.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
)" << refusal
        << R"(  </policy>
</busconfig>
)";
    std::ofstream(folder_ / "avahi.conf") << "[server]\nhost-name=amberglade-test\nuse-ipv4=yes\nuse-ipv6=no\n"
                                          << "allow-interfaces=" << ownEnd_ << "\nenable-dbus=yes\n"
                                          << "[wide-area]\nenable-wide-area=no\n"
                                          << "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                                          << "[reflector]\nenable-reflector=no\n";
}

// The daemon keeps its pid file in a fixed place, so it gets a private one in its own mount namespace.
void AvahiNamespace::startAvahi() {
    avahi_ = spawnProgram({"ip", "netns", "exec", namespace_, "sh", "-c",
                           "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
                           "exec avahi-daemon --no-drop-root --no-chroot -f " +
                               (folder_ / "avahi.conf").string()});
    ASSERT_GT(avahi_, 0);
}

void AvahiNamespace::stopAvahi() { stopProgram(avahi_); }

bool AvahiNamespace::isAvahiServing() const {
    // Ping is answered by the bus library itself, so a bus that keeps clients away from Avahi's
    // methods still lets it through.
    return runProgram({"sh", "-c",
                       "dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.DBus.Peer.Ping "
                       ">/dev/null 2>&1"});
}

void AvahiNamespace::tearDown() {
    stopProgram(avahi_);
    stopProgram(dbus_);
    if (!namespace_.empty()) runProgram({"ip", "netns", "del", namespace_});
    namespace_.clear();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    folder_.clear();
    std::filesystem::remove_all(busSocket_.parent_path());
}

}  // namespace amberglade::testing
