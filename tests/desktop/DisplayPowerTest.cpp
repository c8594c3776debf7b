/*
 * Checks against a private X server that a display sleep hold keeps the screen saver off, that
 * releasing it lets the saver start, and that declared user activity turns it off again. The code
 * under test and the probe use separate connections, so the checks rest on the server's own state.
 */
#include "HelperMissing.h"
#include "PrivateXServer.h"
#include "QuicTestSupport.h"

#include "amberglade/desktop/DisplayPower.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::desktop;

namespace {

// The screen saver as the X server reports it, through a client of the test's own.
class ScreenSaverProbe {
public:
    // xcb_connect returns an object even on failure, so the error is looked up in usable() and
    // disconnecting is valid either way.
    explicit ScreenSaverProbe(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
    ~ScreenSaverProbe() { xcb_disconnect(connection_); }

    bool usable() const {
        if (xcb_connection_has_error(connection_)) return false;
        const auto* extension = xcb_get_extension_data(connection_, &xcb_screensaver_id);
        return extension && extension->present;
    }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }

    void activateAfterOneSecond() {
        // Times out after one second without input; the interval of 0 turns off periodic changes
        // of the picture.
        xcb_set_screen_saver(connection_, 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
        // The request has no reply to wait for, so it could otherwise stay in the client's buffer.
        xcb_flush(connection_);
    }
    bool isOn() const {
        auto* reply =
            xcb_screensaver_query_info_reply(connection_, xcb_screensaver_query_info(connection_, root()), nullptr);
        // A failed query yields a null reply, which reads as not on; free accepts null too.
        const bool on = reply && reply->state == XCB_SCREENSAVER_STATE_ON;
        std::free(reply);
        return on;
    }

private:
    xcb_connection_t* connection_;
};

TEST(SystemDisplayPower, AHoldKeepsTheScreenSaverOffAndActivityEndsIt) {
    // No system bus: the logind half stays out of reach, the X half is what is checked here.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/amberglade-test-bus", 1);
    std::string whyNot;
    const auto server = PrivateXServer::start(640, 480, whyNot);
    if (!server) HELPER_MISSING() << whyNot;
    ScreenSaverProbe probe(server->display());
    if (!probe.usable()) HELPER_MISSING() << "The X server has no screen saver extension";
    probe.activateAfterOneSecond();

    const auto platform = makeSystemDisplayPower();
    {
        const auto hold = platform->preventDisplaySleep("An Amberglade viewer is watching this computer");
        ASSERT_TRUE(hold);
        // More than twice the one-second timeout, so without the hold the saver would have started
        // by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_FALSE(probe.isOn());
    }
    // Shows that the hold was what kept the saver off, and gives the activity below a running
    // saver to end.
    ASSERT_TRUE(eventually([&] { return probe.isOn(); }, std::chrono::seconds(5)));
    platform->declareUserActivity("An Amberglade viewer is watching this computer");
    EXPECT_TRUE(eventually([&] { return !probe.isOn(); }, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace amberglade::testing
