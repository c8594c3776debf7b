#pragma once

#include "Eventually.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// Events a test window saw, reduced to what the tests compare.
struct SeenEvent {
    std::uint8_t type = 0;    // XCB_KEY_PRESS, XCB_BUTTON_RELEASE, ...
    std::uint8_t detail = 0;  // keycode or button
    std::uint16_t state = 0;  // modifier and button mask before the event
    std::uint32_t time = 0;   // server milliseconds
    std::int16_t rootX = 0;
    std::int16_t rootY = 0;
};

// A client of its own on the test's X server: it arranges the server (monitors, desktop settings)
// and plays the application that receives the injected input.
class X11TestClient {
public:
    X11TestClient();  // connects to $DISPLAY; check `connected()`
    ~X11TestClient();
    X11TestClient(const X11TestClient&) = delete;
    X11TestClient& operator=(const X11TestClient&) = delete;

    bool connected() const;
    xcb_connection_t* raw() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }
    xcb_atom_t atom(const std::string& name) const;

    // The server's RandR outputs (Xvfb has one).
    std::vector<xcb_randr_output_t> outputs() const;
    // Adds or replaces a RandR 1.5 monitor; true when the server took it.
    bool setMonitor(const std::string& name, bool primary, std::int16_t x, std::int16_t y, std::uint16_t width,
                    std::uint16_t height, std::optional<xcb_randr_output_t> output);
    // False also when there was no such monitor.
    bool deleteMonitor(const std::string& name);
    bool setOutputProperty(xcb_randr_output_t output, const std::string& name, const std::vector<std::uint8_t>& value);
    bool deleteOutputProperty(xcb_randr_output_t output, const std::string& name);

    // Acts as the desktop's XSETTINGS manager publishing one integer setting.
    bool publishIntegerSetting(const std::string& name, std::int32_t value);

    // Maps an input-only window over the whole screen and gives it the keyboard focus.
    bool openWindow();
    // Waits until the window has seen `count` events that `wanted` picks; returns them in order.
    std::vector<SeenEvent> waitForEvents(std::size_t count, const std::function<bool(const SeenEvent&)>& wanted,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Forgets the events seen so far.
    void clearEvents();

    // The keysym at `column` of a keycode in the server's mapping now.
    std::uint32_t keysym(std::uint8_t keycode, int column) const;
    struct PointerState {
        std::int16_t rootX = 0;
        std::int16_t rootY = 0;
        std::uint16_t mask = 0;
    };
    PointerState pointer() const;
    // Keycodes the server holds down.
    std::vector<std::uint8_t> keysDown() const;

private:
    void readPendingEvents();

    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_window_t settingsOwner_ = XCB_WINDOW_NONE;
    std::vector<SeenEvent> events_;
};

}  // namespace amberglade::testing
