#include "amberglade/session/CursorMonitor.h"

#include "cursor/CursorRendering.h"
#include "cursor/PngEncoding.h"

#include <algorithm>

namespace amberglade::session {

using desktop::PointerSampler;
using desktop::PointerShape;

namespace {

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

// Split at whole seconds so that neither overflows however long the monitor runs.
std::int64_t firesWithin(Duration elapsed) {
    const std::int64_t ns = std::max<std::int64_t>(0, elapsed.count());
    return ns / nanosecondsPerSecond * CursorMonitor::ticksPerSecond +
           ns % nanosecondsPerSecond * CursorMonitor::ticksPerSecond / nanosecondsPerSecond;
}

Duration timeOfFire(std::int64_t fire) {
    return Duration(fire / CursorMonitor::ticksPerSecond * nanosecondsPerSecond +
                    fire % CursorMonitor::ticksPerSecond * nanosecondsPerSecond / CursorMonitor::ticksPerSecond);
}

}  // namespace

std::shared_ptr<CursorMonitor> CursorMonitor::make(MoveHandler onMove, ShapeHandler onShape, SerialQueue& mainQueue,
                                                   std::unique_ptr<PointerSampler> sampler) {
    return std::shared_ptr<CursorMonitor>(
        new CursorMonitor(std::move(onMove), std::move(onShape), mainQueue, std::move(sampler)));
}

CursorMonitor::CursorMonitor(MoveHandler onMove, ShapeHandler onShape, SerialQueue& mainQueue,
                             std::unique_ptr<PointerSampler> sampler)
    : onMove_(std::move(onMove)), onShape_(std::move(onShape)), queue_(mainQueue), sampler_(std::move(sampler)) {}

CursorMonitor::~CursorMonitor() {
    if (timer_) timer_->cancel();
}

void CursorMonitor::start() {
    queue_.assertCurrent();
    stop();
    timerStartedAt_ = queue_.clock().now();
    timerFires_ = 0;
    scheduleNextFire();
    tick();
}

void CursorMonitor::stop() {
    queue_.assertCurrent();
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    ticks_ = 0;
    lastLocation_.reset();
    lastShape_.reset();
}

// Fires fall on whole intervals from the start, so the rate does not drift; fires the queue was
// too busy for are skipped rather than made up in a burst.
void CursorMonitor::scheduleNextFire() {
    const Duration now = queue_.clock().now();
    timerFires_ = std::max(timerFires_ + 1, firesWithin(now - timerStartedAt_) + 1);
    timer_ = queue_.asyncAfter(timerStartedAt_ + timeOfFire(timerFires_) - now, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        // Scheduled before the tick, so a stop from inside a closure also calls off the next fire.
        self->scheduleNextFire();
        self->tick();
    });
}

void CursorMonitor::tick() {
    // Checked together with the shape, so a new monitor layout shows in positions within a few ticks.
    if (ticks_ % ticksPerShapeCheck == 0) sampler_->refreshLayout();
    if (const std::optional<Point> position = sampler_->position()) {
        if (!lastLocation_ || lastLocation_->x != position->x || lastLocation_->y != position->y) {
            lastLocation_ = position;
            onMove_(*position);
        }
    }
    if (ticks_ % ticksPerShapeCheck == 0) checkShape();
    ++ticks_;
}

void CursorMonitor::checkShape() {
    const std::optional<PointerShape> shape = sampler_->shape();
    if (!shape) return;
    const std::optional<RgbaBitmap> picture = renderAtDoubleSize(*shape);
    if (!picture) return;
    const std::uint64_t print = fingerprint(*picture, *shape);
    if (lastShape_ == print) return;
    // A shape that cannot be encoded is not recorded, so the next check tries again.
    std::optional<Bytes> png = encodePng(*picture);
    if (!png) return;
    lastShape_ = print;
    onShape_(CursorImage{static_cast<std::uint32_t>(print), static_cast<double>(shape->width),
                         static_cast<double>(shape->height), static_cast<double>(shape->hotspotX),
                         static_cast<double>(shape->hotspotY), std::move(*png), shape->isText});
}

}  // namespace amberglade::session
