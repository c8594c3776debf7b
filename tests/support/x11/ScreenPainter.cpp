#include "ScreenPainter.h"

#include "PictureChecks.h"

#include <cstdlib>

namespace amberglade::testing {

ScreenPainter::ScreenPainter() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_) == 0) screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
}

ScreenPainter::~ScreenPainter() { xcb_disconnect(connection_); }

bool ScreenPainter::connected() const { return screen_ != nullptr; }

xcb_window_t ScreenPainter::fill(int x, int y, int width, int height, std::uint32_t rgb) {
    const xcb_window_t window = xcb_generate_id(connection_);
    // The screen is 24-bit true colour, so a pixel value is the colour itself.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window);
    sync();
    return window;
}

void ScreenPainter::repaint(xcb_window_t window, std::uint32_t rgb) {
    xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(connection_, 0, window, 0, 0, 0, 0);
    xcb_flush(connection_);
}

std::uint32_t ScreenPainter::recolour(xcb_window_t window, int times, std::chrono::milliseconds pause) {
    std::uint32_t colour = 0;
    for (int step = 1; step <= times; ++step) {
        colour = 0x000040 + static_cast<std::uint32_t>(step) * 0x0a0500;
        repaint(window, colour);
        sync();
        std::this_thread::sleep_for(pause);
    }
    return colour;
}

void ScreenPainter::remove(xcb_window_t window) {
    xcb_destroy_window(connection_, window);
    sync();
}

void ScreenPainter::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void ScreenPainter::paintBackdrop() {
    fill(0, 56, 1280, 1024, grey);
    fill(1280, 0, 2560, 1080, grey);
    tickers_ = {fill(1280 - 16, 56 + 1024 - 16, 16, 16, white), fill(1280 + 2560 - 16, 1080 - 16, 16, 16, white)};
    sync();
}

void ScreenPainter::tick() {
    tick_ = (tick_ + 0x111111) & 0xffffff;
    for (const xcb_window_t ticker : tickers_) repaint(ticker, tick_);
    sync();
}

ChangingWindow::ChangingWindow(xcb_window_t window)
    : thread_([this, window] {
          ScreenPainter own;
          for (std::uint32_t colour = 0; changing_; colour = (colour + 0x010203) & 0xffffff) {
              own.repaint(window, colour);
              own.sync();
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
      }) {}

ChangingWindow::~ChangingWindow() {
    changing_ = false;
    thread_.join();
}

}  // namespace amberglade::testing
