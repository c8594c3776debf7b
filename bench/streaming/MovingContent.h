#pragma once

#include "amberglade/video/PixelBuffer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace amberglade::bench {

// A screen that changes every frame: a window over the whole X screen showing a page of
// text-like marks and coloured blocks that scrolls a few pixels at every tick, drawn by a thread
// of its own. The page lives in a pixmap on the X server, so each tick is one copy the server
// makes: the drawing costs this process almost nothing and every pixel of the screen moves.
//
// Connects to $DISPLAY. Made on any thread; `start` and `stop` (also run by the destructor) from
// the thread that made it. Throws std::runtime_error when the X server cannot be reached.
class MovingContent {
public:
    MovingContent(int width, int height);
    ~MovingContent();
    MovingContent(const MovingContent&) = delete;
    MovingContent& operator=(const MovingContent&) = delete;

    // Ticks `perSecond` times a second until `stop`; the first tick is on screen when this returns.
    void start(int perSecond);
    void stop();

    // Any thread: ticks drawn so far, and the drawing thread's own CPU time in seconds.
    std::uint64_t ticks() const { return ticks_.load(); }
    double cpuSeconds() const { return cpuNanoseconds_.load() / 1e9; }

    // The screen as it is after `tick` ticks, from the page this process keeps: the pixels a grab
    // of the whole screen gives then, without a copy. Any thread; the frame may outlive this.
    PixelBuffer screenAt(std::uint64_t tick) const;

private:
    struct X;
    void tick();
    void run(int perSecond);

    int width_;
    int height_;
    int pageHeight_;
    // The whole page, each row as the pixmap on the server holds it.
    std::shared_ptr<PixelBuffer> page_;
    int offset_ = 0;
    std::unique_ptr<X> x_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> ticks_{0};
    std::atomic<std::uint64_t> cpuNanoseconds_{0};
};

}  // namespace amberglade::bench
