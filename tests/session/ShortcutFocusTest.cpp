/*
 * Checks how a window is picked after a keyboard shortcut. From the ids on screen before the
 * chord, the ordinary window then in front and the windows on screen afterwards, focusPoint gives
 * the centre of the window to follow, or nothing. Its cases share two ordinary windows, and a
 * second test covers snapshot, which gathers the two "before" inputs from a window list.
 */
#include "amberglade/session/ShortcutFocus.h"

#include <gtest/gtest.h>

namespace amberglade {

using namespace amberglade::session;

namespace {

using ShortcutFocus::Window;

// Two displays as the private X server lays them out: the main one at the origin, 2560 x 1080,
// and a second one left of it at (-1280, 56), 1280 x 1024, whose centre is (-640, 568).
constexpr std::int32_t hostPID = 4242;
const Window editor{10, "TextEdit", 300, 0, Rect{100, 100, 800, 600}};     // centre (500, 400)
const Window browser{11, "Browser", 301, 0, Rect{-1200, 100, 1000, 800}};  // centre (-700, 500)
// Both ordinary windows count as already open, so a floating window is new only under another id,
// such as 20 or 21.
const std::set<std::uint32_t> before{10, 11};

// The 25 stands where editor and browser have 0 and marks the window as floating. The default
// owner and pid match neither the Dock nor hostPID, so those exclusions apply only where a case
// asks for them.
Window floating(std::uint32_t id, Rect bounds, std::string owner = "Spotlight", std::int32_t pid = 500) {
    return Window{id, std::move(owner), pid, 25, bounds};
}

TEST(ShortcutFocusTest, FocusPointPrefersTheLargestNewFloatingWindowAndElseAChangedFrontWindow) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> frontmost;
        std::vector<Window> windows;
        std::optional<Point> expected;
    };
    const Point browserCentre{-700, 500};
    // Windows are listed front to back, so browser before editor means the front window changed
    // from 10. The size limits are inclusive: 80 x 30 counts, 79 or 29 does not. Area decides
    // before order: 400 x 300 is 120,000 and beats 500 x 200, which is 100,000.
    const Case cases[] = {
        {"a panel centred on the second display",
         10,
         {floating(20, {-940, 538, 600, 60}), editor, browser},
         Point{-640, 568}},
        {"too narrow: the changed front window instead",
         10,
         {floating(20, {-940, 538, 79, 60}), browser, editor},
         browserCentre},
        {"too low: the changed front window instead",
         10,
         {floating(20, {-940, 538, 600, 29}), browser, editor},
         browserCentre},
        {"the smallest size that counts", 10, {floating(20, {0, 0, 80, 30}), browser, editor}, Point{40, 15}},
        {"owned by the Dock", 10, {floating(20, {-940, 538, 600, 60}, "Dock"), browser, editor}, browserCentre},
        {"owned by the host itself",
         10,
         {floating(20, {-940, 538, 600, 60}, "Host", hostPID), browser, editor},
         browserCentre},
        {"there before the chord", 10, {floating(11, {-940, 538, 600, 60}), editor}, std::nullopt},
        {"the larger area wins over the wider window",
         10,
         {floating(20, {0, 0, 400, 300}), floating(21, {1000, 0, 500, 200}), editor},
         Point{200, 150}},
        {"the larger area wins from behind",
         10,
         {floating(21, {1000, 0, 500, 200}), floating(20, {0, 0, 400, 300}), editor},
         Point{200, 150}},
        {"equal areas: the one nearer the front",
         10,
         {floating(20, {0, 0, 300, 200}), floating(21, {1000, 0, 200, 300}), editor},
         Point{150, 100}},
        {"the same front window", 10, {editor, browser}, std::nullopt},
        {"a different front window", 10, {browser, editor}, browserCentre},
        {"no front window before", std::nullopt, {editor, browser}, Point{500, 400}},
        {"only floating windows that do not count", 10, {floating(20, {0, 0, 70, 300})}, std::nullopt},
        {"nothing on screen", 10, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShortcutFocus::focusPoint(before, c.frontmost, c.windows, hostPID), c.expected);
    }
}

TEST(ShortcutFocusTest, SnapshotHoldsEveryIdAndTheFirstOrdinaryWindow) {
    const Window panel = floating(20, {0, 0, 600, 60});
    // The panel leads the list but floats, so browser is the front window; the panel's id is still
    // kept, or it would look new after a chord.
    EXPECT_EQ(ShortcutFocus::snapshot({panel, browser, editor}), (ShortcutFocus::Snapshot{{10, 11, 20}, 11}));
    EXPECT_EQ(ShortcutFocus::snapshot({panel}), (ShortcutFocus::Snapshot{{20}, std::nullopt}));
    EXPECT_EQ(ShortcutFocus::snapshot({}), ShortcutFocus::Snapshot{});
}

}  // namespace
}  // namespace amberglade
