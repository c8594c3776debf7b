#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace amberglade::testing {

// Paints solid rectangles on the test's X server: each one a window of its own that no window
// manager moves or decorates. Its windows go when it goes.
class ScreenPainter {
public:
    ScreenPainter();  // connects to $DISPLAY; check `connected()`
    ~ScreenPainter();
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    bool connected() const;
    // A rectangle at (x, y) of the root window in the colour 0xRRGGBB, on screen once this returns.
    xcb_window_t fill(int x, int y, int width, int height, std::uint32_t rgb);
    void repaint(xcb_window_t window, std::uint32_t rgb);
    // Recolours `window` `times` times, `pause` apart, each colour on screen before its pause, and
    // returns the last colour.
    std::uint32_t recolour(xcb_window_t window, int times, std::chrono::milliseconds pause);
    void remove(xcb_window_t window);
    // Returns once the server has done everything asked so far.
    void sync();

    // Paints the test server's two monitors (LEFT at (0, 56), 1280 x 1024, and RIGHT at (1280, 0),
    // 2560 x 1080) grey, with a small square in the far corner of each that `tick` recolours, so a
    // capture that sends only changed screens keeps sending.
    void paintBackdrop();
    void tick();

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::vector<xcb_window_t> tickers_;
    std::uint32_t tick_ = 0;
};

// Recolours a window every two milliseconds, on a connection and a thread of its own, while it
// lives: a screen that changes faster than any capture's frame rate.
class ChangingWindow {
public:
    explicit ChangingWindow(xcb_window_t window);
    ~ChangingWindow();
    ChangingWindow(const ChangingWindow&) = delete;
    ChangingWindow& operator=(const ChangingWindow&) = delete;

private:
    std::atomic<bool> changing_{true};
    std::thread thread_;
};

}  // namespace amberglade::testing
