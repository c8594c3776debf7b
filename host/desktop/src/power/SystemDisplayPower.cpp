#include "amberglade/core/Log.h"
#include "amberglade/desktop/DisplayPower.h"
#include "x11/X11Connection.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/screensaver.h>

#include <cstring>

namespace amberglade::desktop {
namespace {

constexpr std::uint64_t logindTimeoutMicroseconds = 1'000'000;

// An idle inhibitor: logind holds off idle actions (blanking, suspend on idle) while its file
// descriptor stays open.
int takeIdleInhibitor(const std::string& reason) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return -1;
    sd_bus_set_method_call_timeout(bus, logindTimeoutMicroseconds);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int held = -1;
    const int result =
        sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &error, &reply, "ssss", "idle", "Amberglade Host", reason.c_str(), "block");
    if (result >= 0) {
        int descriptor = -1;
        // The descriptor belongs to the reply; ours must outlive it.
        if (sd_bus_message_read(reply, "h", &descriptor) >= 0) held = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    } else {
        Log::connection().info("No idle inhibitor from logind: {}",
                               sd_bus_error_is_set(&error) && error.message ? error.message : std::strerror(-result));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return held;
}

class SystemAssertion final : public DisplayPower::Assertion {
public:
    SystemAssertion(std::shared_ptr<X11Connection> screenSaver, int inhibitor)
        : screenSaver_(std::move(screenSaver)), inhibitor_(inhibitor) {}
    // Closing the connection ends its suspension; closing the descriptor ends the inhibitor.
    ~SystemAssertion() override {
        if (inhibitor_ >= 0) ::close(inhibitor_);
    }

private:
    std::shared_ptr<X11Connection> screenSaver_;
    int inhibitor_;
};

std::shared_ptr<X11Connection> suspendScreenSaver() {
    try {
        auto connection = X11Connection::open();
        connection->requireExtension(&xcb_screensaver_id, "MIT-SCREEN-SAVER");
        connection->check(xcb_screensaver_suspend_checked(connection->raw(), 1), "SuspendScreenSaver");
        return connection;
    } catch (const X11Error& error) {
        Log::connection().info("Couldn't hold off the screen saver: {}", error.what());
        return nullptr;
    }
}

class SystemDisplayPower final : public DisplayPower::Platform {
public:
    void declareUserActivity(const std::string&) override {
        const auto connection = X11Connection::shared();
        if (!connection) return;
        xcb_force_screen_saver(connection->raw(), XCB_SCREEN_SAVER_RESET);
        connection->flush();
    }

    std::unique_ptr<DisplayPower::Assertion> preventDisplaySleep(const std::string& reason) override {
        auto screenSaver = suspendScreenSaver();
        const int inhibitor = takeIdleInhibitor(reason);
        if (!screenSaver && inhibitor < 0) return nullptr;
        return std::make_unique<SystemAssertion>(std::move(screenSaver), inhibitor);
    }
};

}  // namespace

std::shared_ptr<DisplayPower::Platform> makeSystemDisplayPower() { return std::make_shared<SystemDisplayPower>(); }

}  // namespace amberglade::desktop
