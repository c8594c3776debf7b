/*
 * Checks the conversions between global points, normalized positions on a display and points in
 * the Viewer's image. globalPosition() clamps its input onto the display and displayPoint() gives
 * nothing for a point outside it, while normalized() and location() let positions run past the
 * image's edges.
 */
#include "amberglade/protocol/Message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace amberglade {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A Retina main display with a standard external display to its right, raised by 200 points.
const DisplayInfo mainDisplay{1, "Built-in", {0, 0, 1440, 900}, 2880, 1800, true};
// One pixel is one point here, against half a point on the main display (1440 / 2880). Its left
// edge, 1440, is the main display's right edge.
const DisplayInfo external{2, "External", {1440, -200, 1920, 1080}, 1920, 1080, false};

struct MappingCase {
    const char* label;
    DisplayInfo display;
    double x;
    double y;
    Point expected;
};

TEST(DisplayInfoTest, GlobalPositionLandsOnAPixelOfTheDisplay) {
    // The far corner stops one pixel short of the frame's end: 1440 − 0.5 = 1439.5 on the main
    // display, 1440 + 1920 − 1 = 3359 on the external one. Where the frame is narrower than a
    // pixel that limit would be negative, so the result stays at the origin.
    const std::vector<MappingCase> cases = {
        MappingCase{"origin", mainDisplay, 0, 0, {0, 0}},
        MappingCase{"farCornerIsTheLastPixel", mainDisplay, 1, 1, {1439.5, 899.5}},
        MappingCase{"middleOfExternal", external, 0.5, 0.5, {2400, 340}},
        MappingCase{"externalFarCorner", external, 1, 1, {3359, 879}},
        MappingCase{"negativeClampsToZero", external, -3, -0.1, {1440, -200}},
        MappingCase{"nanClampsToZero", external, nan, nan, {1440, -200}},
        MappingCase{"aboveOneClampsToOne", mainDisplay, 7, infinity, {1439.5, 899.5}},
        MappingCase{"negativeInfinity", mainDisplay, -infinity, 0.5, {0, 450}},
        MappingCase{
            "zeroPixelsMeansOnePointPixels", DisplayInfo{3, "", {10, 20, 100, 50}, 0, 0, false}, 1, 1, {109, 69}},
        MappingCase{"frameNarrowerThanAPixel", DisplayInfo{4, "", {10, 20, 0.5, 1}, 0, 0, false}, 0.9, 0.9, {10, 20}},
    };
    for (const MappingCase& c : cases) {
        // The point's display id is not read.
        EXPECT_EQ(c.display.globalPosition(DisplayPoint{99, c.x, c.y}), c.expected) << c.label;
    }
}

TEST(DisplayPointTest, GlobalPointsMapToTheDisplayTheyLieOn) {
    EXPECT_EQ(mainDisplay.displayPoint({0, 0}), (DisplayPoint{1, 0, 0}));
    EXPECT_EQ(mainDisplay.displayPoint({720, 225}), (DisplayPoint{1, 0.5, 0.25}));
    // The shared edge belongs to the external display only.
    EXPECT_FALSE(mainDisplay.displayPoint({1440, 100}));
    // The frame starts at −200, so y is (100 + 200) / 1080.
    EXPECT_EQ(external.displayPoint({1440, 100}), (DisplayPoint{2, 0, 300.0 / 1080}));
    EXPECT_FALSE(external.displayPoint({1500, -201}));
    EXPECT_FALSE(mainDisplay.displayPoint({nan, 10}));
    // A frame with no width or a negative height contains no point, not even its own origin.
    EXPECT_FALSE((DisplayInfo{5, "", {0, 0, 0, 100}, 0, 0, false}.displayPoint({0, 0})));
    EXPECT_FALSE((DisplayInfo{5, "", {0, 0, 100, -1}, 0, 0, false}.displayPoint({0, 0})));
}

TEST(DisplayPointTest, PixelsRoundTripThroughTheNormalizedPoint) {
    for (const DisplayInfo& display : {mainDisplay, external}) {
        // The last point lies one point inside the right edge, because globalPosition() would pull
        // anything beyond the last pixel back. The 100.5 shows that fractions survive.
        for (const Point global :
             {Point{display.frame.x, display.frame.y}, Point{display.frame.x + 100.5, display.frame.y + 37},
              Point{display.frame.x + display.frame.width - 1, display.frame.y + 1}}) {
            const auto point = display.displayPoint(global);
            ASSERT_TRUE(point);
            const Point back = display.globalPosition(*point);
            EXPECT_DOUBLE_EQ(back.x, global.x);
            EXPECT_DOUBLE_EQ(back.y, global.y);
        }
    }
}

TEST(DisplayPointTest, NormalizesAgainstTheViewersImageWithoutClamping) {
    const Rect image{100, 50, 400, 200};
    EXPECT_EQ(DisplayPoint::normalized(3, {300, 100}, image), (DisplayPoint{3, 0.5, 0.25}));
    // (60 − 100) / 400 = −0.1, left of the image and kept as it is.
    EXPECT_EQ(DisplayPoint::normalized(3, {60, 250}, image), (DisplayPoint{3, -0.1, 1}));
    // A zero width gives 0 instead of a division by zero.
    EXPECT_EQ(DisplayPoint::normalized(3, {60, 250}, Rect{100, 50, 0, 200}).x, 0);
    // A rectangle with a negative size counts from its smaller corner.
    EXPECT_EQ(DisplayPoint::normalized(3, {300, 100}, Rect{500, 250, -400, -200}), (DisplayPoint{3, 0.5, 0.25}));
    // 50 + 1.5 × 200 = 350, below the image's bottom edge at 250.
    EXPECT_EQ((DisplayPoint{3, 0.5, 1.5}.location(image)), (Point{300, 350}));
    EXPECT_EQ((DisplayPoint{3, 0.5, 0.25}.location(Rect{500, 250, -400, -200})), (Point{300, 100}));
}

}  // namespace
}  // namespace amberglade
