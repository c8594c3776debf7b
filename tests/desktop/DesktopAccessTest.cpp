/*
 * Checks how the session type is told from the environment and what the local network service
 * query reports when the system bus is private, missing or silent. Each test prepares the
 * surroundings first and then asks, so the answer depends on the variables and bus peers in place
 * at that moment. The two helper classes play the other side of the bus; their constructors record
 * success in a flag, which the tests assert before relying on them.
 */
#include "Eventually.h"
#include "HelperMissing.h"
#include "PrivateSystemBus.h"
#include "ScopedEnvironment.h"

#include "amberglade/desktop/DesktopAccess.h"

#include <systemd/sd-bus.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace amberglade {

using namespace amberglade::desktop;

namespace {

using namespace std::chrono_literals;
using testing::ScopedEnvironment;

TEST(WaylandSession, IsToldByTheSessionTypeAndOtherwiseByTheWaylandDisplay) {
    struct Case {
        std::optional<std::string> sessionType;
        std::optional<std::string> waylandDisplay;
        bool wayland;
    };
    // A session type that is set and not empty decides alone: "x11" with "wayland-0" gives false,
    // and "wayland" with no display gives true. An unset or empty type leaves it to
    // WAYLAND_DISPLAY, where empty counts like unset, so "" with "wayland-0" is true and "" with
    // "" is false.
    const Case cases[] = {
        {"wayland", std::nullopt, true},     {"wayland", "wayland-0", true},    {"x11", std::nullopt, false},
        {"x11", "wayland-0", false},  // an X session with a nested compositor
        {"tty", std::nullopt, false},        {std::nullopt, "wayland-0", true}, {"", "wayland-0", true},
        {std::nullopt, std::nullopt, false}, {std::nullopt, "", false},         {"", "", false},
    };
    for (const auto& c : cases) {
        ScopedEnvironment sessionType("XDG_SESSION_TYPE", c.sessionType);
        ScopedEnvironment waylandDisplay("WAYLAND_DISPLAY", c.waylandDisplay);
        EXPECT_EQ(isWaylandSession(), c.wayland) << "XDG_SESSION_TYPE=" << c.sessionType.value_or("(unset)")
                                                 << " WAYLAND_DISPLAY=" << c.waylandDisplay.value_or("(unset)");
    }
}

// A client of the test's own that owns a name on the bus while it lives.
class NameOwner {
public:
    NameOwner(const std::string& address, const std::string& name) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        // Makes sd_bus_start greet the bus daemon and receive a unique name; without it the
        // connection would be a plain peer link, on which no name can be requested.
        sd_bus_set_bus_client(bus_, 1);
        // With flags 0 the request does not queue: it fails if another client already holds the
        // name, so owns_ is true only for real ownership.
        owns_ = sd_bus_start(bus_) >= 0 && sd_bus_request_name(bus_, name.c_str(), 0) >= 0;
    }
    // The name is never released explicitly; closing the connection makes the daemon drop it.
    ~NameOwner() { sd_bus_flush_close_unref(bus_); }
    bool owns() const { return owns_; }

private:
    sd_bus* bus_ = nullptr;
    bool owns_ = false;
};

TEST(LocalNetworkService, RunsExactlyWhileSomeoneOwnsTheAvahiNameOnTheSystemBus) {
    std::string whyNot;
    const auto bus = testing::PrivateSystemBus::start(whyNot);
    if (!bus) HELPER_MISSING() << whyNot;
    const auto access = makeSystemDesktopAccess();

    // The same access object is asked before, during and after the ownership, so an answer
    // remembered from an earlier call would fail the test.
    EXPECT_EQ(access->localNetworkService(), SystemService::notRunning) << "a bus without Avahi";
    {
        NameOwner avahi(bus->address(), "org.freedesktop.Avahi");
        ASSERT_TRUE(avahi.owns());
        EXPECT_EQ(access->localNetworkService(), SystemService::runs);
    }
    NameOwner other(bus->address(), "org.example.NotAvahi");
    ASSERT_TRUE(other.owns());
    // The bus lets the name go once it has seen its owner's connection close.
    EXPECT_TRUE(testing::eventually([&] { return access->localNetworkService() == SystemService::notRunning; }))
        << "a name let go, or a different one, counted";
}

TEST(LocalNetworkService, DoesNotRunWithoutASystemBus) {
    ScopedEnvironment systemBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/amberglade/bus");
    EXPECT_EQ(makeSystemDesktopAccess()->localNetworkService(), SystemService::noSystemBus);
}

// A socket that takes connections into its backlog and never says a word: a hung bus daemon.
class SilentListener {
public:
    SilentListener() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/amberglade-silent-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        directory_ = pattern;
        path_ = directory_ + "/bus";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed struct supplies the
        // terminator, which copy does not write.
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        // The kernel completes connections into the backlog without an accept, so a client
        // connects successfully and then waits for a reply that never comes.
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
        // Closing a bound socket leaves its file in place, so the directory is removed with
        // everything in it.
        if (!directory_.empty()) std::filesystem::remove_all(directory_);
    }
    bool listening() const { return listening_; }
    std::string address() const { return "unix:path=" + path_; }

private:
    std::string directory_;
    std::string path_;
    int fd_ = -1;
    bool listening_ = false;
};

TEST(LocalNetworkService, GivesUpOnABusThatNeverAnswers) {
    SilentListener hung;
    // Without a listener the connection would fail at once and the time limit would go untested.
    ASSERT_TRUE(hung.listening());
    ScopedEnvironment systemBus("DBUS_SYSTEM_BUS_ADDRESS", hung.address());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(makeSystemDesktopAccess()->localNetworkService(), SystemService::noAnswer);
    // The promised bound of about 2 s, with room for a loaded machine; sd-bus's own waits run far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace amberglade
