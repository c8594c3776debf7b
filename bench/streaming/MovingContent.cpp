/*
 * Draws a page once, uploads it to a pixmap on the X server and then scrolls it by copying a
 * window-sized part of the pixmap to the window at each tick. The same page stays in this process,
 * so `screenAt` can compute what any tick shows without asking the server. Both rest on one rule:
 * the offset after n ticks is n times `scrollStep`, modulo the period. `start` draws the first
 * tick itself and hands the rest to a thread, which `stop` joins before the next `start`.
 */
#include "MovingContent.h"

#include <xcb/xcb.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

namespace amberglade::bench {

namespace {

constexpr int scrollStep = 4;  // pixels a tick, as a brisk scroll
constexpr int lineHeight = 20;

// Packs as 0x00RRGGBB: (20, 60, 170) gives 0x143CAA.
std::uint32_t pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return (std::uint32_t(r) << 16) | (g << 8) | b; }

// `rows` rows of a page as the X server's 32-bit pixels: lines of dark glyph-sized marks on white,
// and now and then a picture (a coloured gradient block) in the text, as documents and web pages have.
std::vector<std::uint32_t> page(int width, int rows) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * rows, pixel(255, 255, 255));
    // A fixed seed, so each run draws the same page and encoders get the same content to compress.
    std::mt19937 random(11);
    for (int line = 0; line + lineHeight <= rows; line += lineHeight) {
        if (random() % 9 == 0) {
            // At a width of 1920 this gives 480 to 1119 pixels, always less than the width, so the
            // modulo for `left` is never by zero.
            const int blockWidth = width / 4 + int(random() % unsigned(width / 3));
            // Three to seven lines tall, cut off at the page's end.
            const int blockHeight = std::min(rows - line, lineHeight * (3 + int(random() % 5)));
            const int left = int(random() % unsigned(width - blockWidth));
            const std::uint8_t hue = std::uint8_t(random());
            for (int y = 0; y < blockHeight; ++y) {
                for (int x = 0; x < blockWidth; ++x) {
                    pixels[std::size_t(line + y) * width + left + x] =
                        pixel(std::uint8_t(hue + x / 3), std::uint8_t(y * 2 + x / 5), std::uint8_t(255 - hue + y));
                }
            }
            line += blockHeight - lineHeight;
            continue;
        }
        const std::uint32_t ink = random() % 5 == 0 ? pixel(20, 60, 170) : pixel(30, 30, 30);
        int x = 12;
        // The margin of 20 keeps a mark's 6 columns inside its row; without it they would run into
        // the next one.
        while (x < width - 20) {
            const int word = 2 + int(random() % 9);
            for (int letter = 0; letter < word && x < width - 20; ++letter, x += 8) {
                const std::uint32_t glyph = random();
                for (int gy = 0; gy < 11; ++gy) {
                    for (int gx = 0; gx < 6; ++gx) {
                        // A mark has 66 cells but only 32 random bits, so the pattern repeats from
                        // the 33rd cell on.
                        if ((glyph >> ((gy * 6 + gx) % 32)) & 1)
                            pixels[std::size_t(line + 4 + gy) * width + x + gx] = ink;
                    }
                }
            }
            x += 8;
        }
    }
    return pixels;
}

}  // namespace

struct MovingContent::X {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_pixmap_t pixmap = 0;
    xcb_gcontext_t gc = 0;

    // Disconnecting also makes the server free the window, pixmap and graphics context, so they
    // are not freed one by one. It covers a constructor that throws as well, since `x_` is already
    // built by then.
    ~X() {
        if (connection != nullptr) xcb_disconnect(connection);
    }

    // Returns once the server has done everything asked so far.
    void sync() const { std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }
};

MovingContent::MovingContent(int width, int height) : width_(width), height_(height), x_(std::make_unique<X>()) {
    // The page's last screenful repeats its first, so the scroll wraps without a jump.
    const int period = height - height % scrollStep;
    // A height of 1078 gives a period of 1076 and a page of 2154 rows. The largest offset is then
    // 1072, and a screen from there ends at row 2150, inside the page.
    pageHeight_ = period + height;

    x_->connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x_->connection)) throw std::runtime_error("no X server for the moving content");
    xcb_connection_t* c = x_->connection;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;

    x_->window = xcb_generate_id(c);
    // Values go in the order of their mask bits. Without a background the server does not clear
    // the window before a copy, and override-redirect keeps a window manager from placing or
    // framing it.
    const std::uint32_t windowValues[] = {XCB_BACK_PIXMAP_NONE, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, x_->window, screen->root, 0, 0, std::uint16_t(width),
                      std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, windowValues);
    x_->pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, x_->pixmap, x_->window, std::uint16_t(width), std::uint16_t(pageHeight_));
    x_->gc = xcb_generate_id(c);
    // Otherwise each copy from the pixmap would send back an exposure event, and nothing here
    // reads events.
    const std::uint32_t gcValues[] = {0};
    xcb_create_gc(c, x_->gc, x_->pixmap, XCB_GC_GRAPHICS_EXPOSURES, gcValues);

    const std::vector<std::uint32_t> pixels = page(width, period);
    page_ = std::make_shared<PixelBuffer>(PixelBuffer::allocate(width, pageHeight_));
    for (int y = 0; y < pageHeight_; ++y) {
        // Row by row, because the buffer's rows may be longer than the pixels in them.
        std::copy_n(&pixels[std::size_t(y % period) * width], width,
                    reinterpret_cast<std::uint32_t*>(page_->mutableBytes() + std::size_t(y) * page_->bytesPerRow()));
    }
    // In strips that fit one request.
    const std::size_t requestBytes = std::size_t(xcb_get_maximum_request_length(c)) * 4 - 256;
    // The request limit counts units of four bytes, and 256 bytes are left for the header. A limit
    // of 65535 units at a width of 1920 allows 34 rows a strip.
    const int stripRows = std::max(1, std::min(256, int(requestBytes / (std::size_t(width) * 4))));
    for (int top = 0; top < pageHeight_; top += stripRows) {
        const int rows = std::min(stripRows, pageHeight_ - top);
        std::vector<std::uint32_t> strip(std::size_t(width) * rows);
        for (int y = 0; y < rows; ++y) {
            std::copy_n(&pixels[std::size_t((top + y) % period) * width], width, &strip[std::size_t(y) * width]);
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_->pixmap, x_->gc, std::uint16_t(width), std::uint16_t(rows), 0,
                      std::int16_t(top), 0, screen->root_depth, std::uint32_t(strip.size() * 4),
                      reinterpret_cast<const std::uint8_t*>(strip.data()));
    }
    xcb_map_window(c, x_->window);
    x_->sync();
}

MovingContent::~MovingContent() { stop(); }

// Matches `offset_` after that many ticks, because `offset_` starts at zero and carries on across
// `stop` and `start`. With a period of 1080, tick 300 begins at row 120.
PixelBuffer MovingContent::screenAt(std::uint64_t tick) const {
    const auto period = std::uint64_t(pageHeight_ - height_);
    const std::uint64_t top = tick * scrollStep % period;
    // Points at the screen's first row but shares ownership of the whole page, which is how a
    // frame can outlive this object.
    return PixelBuffer(width_, height_, page_->bytesPerRow(),
                       std::shared_ptr<std::uint8_t>(page_, page_->mutableBytes() + top * page_->bytesPerRow()));
}

void MovingContent::tick() {
    const int period = pageHeight_ - height_;
    offset_ = (offset_ + scrollStep) % period;
    xcb_copy_area(x_->connection, x_->pixmap, x_->window, x_->gc, 0, std::int16_t(offset_), 0, 0, std::uint16_t(width_),
                  std::uint16_t(height_));
    // Waiting for the server each tick keeps the drawing at the server's pace, never queued ahead.
    x_->sync();
    // Counted only after the server has made the copy, so `ticks` never runs ahead of the screen.
    ticks_.fetch_add(1);
}

// The first tick runs before the thread exists, so the plain `offset_` is never touched by two
// threads at once. Call `stop` before starting again: assigning over a joinable thread ends the
// process. `perSecond` must be above zero, as `run` divides by it.
void MovingContent::start(int perSecond) {
    tick();
    stopping_ = false;
    thread_ = std::thread([this, perSecond] { run(perSecond); });
}

void MovingContent::run(int perSecond) {
    const auto interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / perSecond;
    auto next = std::chrono::steady_clock::now() + interval;
    while (!stopping_) {
        std::this_thread::sleep_until(next);
        tick();
        timespec used{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        // Stored, not added up: each `start` makes a new thread whose clock begins at zero, so
        // differences are meaningful only between one `start` and its `stop`.
        cpuNanoseconds_ = std::uint64_t(used.tv_sec) * 1'000'000'000ull + std::uint64_t(used.tv_nsec);
        // Steps from the planned time rather than from now, so late wake-ups do not add up and the
        // mean rate holds.
        next += interval;
        // A drawing that fell behind starts afresh rather than catching up in a burst.
        if (std::chrono::steady_clock::now() > next + interval) next = std::chrono::steady_clock::now() + interval;
    }
}

// May be called repeatedly, or without a `start`. A thread asleep when the flag is set still draws
// one last tick, so this can wait for about an interval; `ticks` is final once it returns.
void MovingContent::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace amberglade::bench
