/*
 * Runs CursorMonitor on a scripted pointer and a virtual clock, so no X server is needed. A test
 * changes the shared pointer state, advances the clock tick by tick and looks at what the two
 * callbacks appended to `moves` and `shapes`. Start and stop go through the main queue, and the
 * runtime is drained after each.
 */
#include "amberglade/session/CursorMonitor.h"

#include "ScriptedPointerSampler.h"
#include "amberglade/core/VirtualClock.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace amberglade::testing {

using namespace amberglade::desktop;
using namespace amberglade::session;

namespace {

PointerShape squareShape(std::uint32_t argb, bool isText) {
    return PointerShape{2, 2, 1, 1, std::vector<std::uint32_t>(4, argb), isText};
}

class CursorFeedTest : public ::testing::Test {
protected:
    // The division rounds down, so the extra nanosecond makes the step slightly longer than a tick
    // period and the tick falls due within it.
    static constexpr Duration oneTick{1'000'000'000 / CursorMonitor::ticksPerSecond + 1};

    void SetUp() override {
        monitor = CursorMonitor::make([this](Point global) { moves.push_back(global); },
                                      [this](CursorImage image) { shapes.push_back(std::move(image)); }, mainQueue,
                                      std::make_unique<ScriptedPointerSampler>(pointer));
    }
    // The callbacks write to this fixture's vectors, so the monitor is stopped while those still
    // exist.
    void TearDown() override {
        onMain([this] { monitor->stop(); });
    }

    void onMain(const std::function<void()>& block) {
        mainQueue.async(block);
        runtime.runUntilIdle();
    }
    void advanceTicks(int count) {
        // Steps one tick at a time and drains the runtime within each step, so the work of one
        // tick is done before the next falls due.
        for (int i = 0; i < count; ++i) clock.advance(oneTick, [this] { runtime.runUntilIdle(); });
    }

    VirtualClock clock;
    Runtime runtime{Runtime::Options{0, &clock}};
    SerialQueue mainQueue{"com.brel.amberglade.test.main", runtime};
    std::shared_ptr<ScriptedPointer> pointer = std::make_shared<ScriptedPointer>();
    std::shared_ptr<CursorMonitor> monitor;
    std::vector<Point> moves;
    std::vector<CursorImage> shapes;
};

TEST_F(CursorFeedTest, ReportsEachNewPositionAndShapeOnceWithoutAnXServer) {
    pointer->position = Point{10, 20};
    pointer->shape = squareShape(0xff000000, false);
    onMain([this] { monitor->start(); });
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].x, 10);
    EXPECT_EQ(moves[0].y, 20);
    ASSERT_EQ(shapes.size(), 1u);
    EXPECT_EQ(shapes[0].width, 2);
    EXPECT_EQ(shapes[0].hotspotX, 1);
    EXPECT_FALSE(shapes[0].isText);

    // Two full shape-check periods pass, so the shape is looked at again and found unchanged.
    advanceTicks(int(CursorMonitor::ticksPerShapeCheck) * 2);
    EXPECT_EQ(moves.size(), 1u) << "a pointer standing still is not reported again";
    EXPECT_EQ(shapes.size(), 1u) << "an unchanged shape is not sent again";

    pointer->position = Point{-5, 7};
    pointer->shape = squareShape(0xffffffff, true);
    advanceTicks(int(CursorMonitor::ticksPerShapeCheck));
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[1].x, -5);
    ASSERT_EQ(shapes.size(), 2u);
    EXPECT_TRUE(shapes[1].isText);
    EXPECT_NE(shapes[1].id, shapes[0].id);
    EXPECT_GT(pointer->layoutRefreshes, 1);
}

TEST_F(CursorFeedTest, AnUnreadablePointerReportsNothing) {
    // The scripted pointer keeps its initial state, with neither position nor shape set.
    onMain([this] { monitor->start(); });
    advanceTicks(int(CursorMonitor::ticksPerShapeCheck) * 2);
    EXPECT_TRUE(moves.empty());
    EXPECT_TRUE(shapes.empty());
}

}  // namespace
}  // namespace amberglade::testing
