#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/PointerSampler.h"
#include "amberglade/protocol/DisplayGeometry.h"
#include "amberglade/protocol/Message.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace amberglade::session {

// Follows the pointer of the host's display for the Viewer, which draws it itself because the
// video is captured without it: every move and every new shape goes to the owner through two
// closures. The pointer is sampled 60 times a second on the main queue; everything of the monitor
// (start, stop, the closures, its end) happens on that queue.
class CursorMonitor : public std::enable_shared_from_this<CursorMonitor> {
public:
    static constexpr std::int64_t ticksPerSecond = 60;
    // The shape costs a render and a hash, so only every fourth tick looks at it.
    static constexpr std::int64_t ticksPerShapeCheck = 4;

    // A position in global coordinates.
    using MoveHandler = std::function<void(Point)>;
    using ShapeHandler = std::function<void(CursorImage)>;

    // Starts stopped. The timer runs on `mainQueue`'s clock; `sampler` is read on that queue only.
    static std::shared_ptr<CursorMonitor> make(
        MoveHandler onMove, ShapeHandler onShape, SerialQueue& mainQueue,
        std::unique_ptr<desktop::PointerSampler> sampler = desktop::makeX11PointerSampler());
    ~CursorMonitor();
    CursorMonitor(const CursorMonitor&) = delete;
    CursorMonitor& operator=(const CursorMonitor&) = delete;

    // Restarts when running, so the first tick, at once, reports the position and the shape afresh.
    void start();
    // Forgets what was reported, so the next start reports everything again.
    void stop();

private:
    CursorMonitor(MoveHandler onMove, ShapeHandler onShape, SerialQueue& mainQueue,
                  std::unique_ptr<desktop::PointerSampler> sampler);
    void scheduleNextFire();
    void tick();
    void checkShape();

    MoveHandler onMove_;
    ShapeHandler onShape_;
    SerialQueue& queue_;
    std::unique_ptr<desktop::PointerSampler> sampler_;

    std::shared_ptr<WorkItem> timer_;
    Duration timerStartedAt_{};
    std::int64_t timerFires_ = 0;
    std::int64_t ticks_ = 0;
    std::optional<Point> lastLocation_;
    std::optional<std::uint64_t> lastShape_;
};

}  // namespace amberglade::session
