/*
 * Checks the cursor pipeline at two levels. The rendering tests turn hand-made shapes into doubled
 * bitmaps, PNGs and fingerprints without a server. The monitor tests drive a real X server:
 * helpers move the pointer and show cursors, a virtual clock fires the ticks, and the callbacks
 * collect positions and images. Server changes have to be confirmed by a round trip before the
 * clock moves, or a tick could still see the old state.
 */
#include "HelperMissing.h"
#include "amberglade/session/CursorMonitor.h"

#include "X11Fixture.h"
#include "amberglade/core/VirtualClock.h"
#include "amberglade/desktop/DisplayInventory.h"
#include "cursor/CursorRendering.h"
#include "cursor/PngEncoding.h"

#include <png.h>
#include <xcb/xfixes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace amberglade {

using namespace amberglade::desktop;
using namespace amberglade::session;

namespace {

using testing::X11Fixture;

// libpng, not our own reader, judges the pictures.
std::optional<RgbaBitmap> decodePng(const Bytes& png) {
    png_image image{};
    // libpng's simplified reader wants a zeroed structure with the version set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return std::nullopt;
    // Reading the header fills in the file's own format, so the wanted one is set afterwards.
    // PNG_IMAGE_SIZE below depends on it and gives four bytes a pixel.
    image.format = PNG_FORMAT_RGBA;
    RgbaBitmap decoded{static_cast<int>(image.width), static_cast<int>(image.height),
                       std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    // The null background and zero stride ask for no compositing and tightly packed rows, the
    // layout pixelAt counts on.
    if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr) == 0) return std::nullopt;
    return decoded;
}

std::vector<std::uint8_t> pixelAt(const RgbaBitmap& bitmap, int x, int y) {
    // Rows are packed with four bytes a pixel: in a bitmap 6 wide, (1, 1) starts at (1 * 6 + 1) *
    // 4 = 28. The coordinates must lie inside the bitmap.
    const auto start = bitmap.rgba.begin() + (static_cast<std::ptrdiff_t>(y) * bitmap.width + x) * 4;
    return {start, start + 4};
}

// --- Rendering and encoding -------------------------------------------------------------------

TEST(CursorRenderingTest, EachPixelBecomesATwoByTwoSquareWithStraightAlpha) {
    // Opaque, half covered (premultiplied), and transparent with colour the server left behind.
    const PointerShape shape{3, 1, 0, 0, {0xff102030, 0x80404000, 0x00ffffff}, false};
    const auto picture = renderAtDoubleSize(shape);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 6);
    ASSERT_EQ(picture->height, 2);
    // Colour is divided by alpha: 0x40 at alpha 0x80 gives 64 * 255 / 128 = 127.5, rounded to
    // 0x80. At alpha zero the leftover white is cleared, so the whole pixel is zero.
    const std::vector<std::vector<std::uint8_t>> expected{
        {0x10, 0x20, 0x30, 0xff}, {0x80, 0x80, 0x00, 0x80}, {0, 0, 0, 0}};
    for (int y = 0; y < 2; ++y) {
        // Halving x finds the source pixel: columns 0 and 1 come from the first, 4 and 5 from the
        // third. Both rows come from the single source row.
        for (int x = 0; x < 6; ++x) EXPECT_EQ(pixelAt(*picture, x, y), expected[x / 2]) << x << "," << y;
    }
}

TEST(CursorRenderingTest, AShapeWithoutAreaOrPixelsGivesNothing) {
    EXPECT_FALSE(renderAtDoubleSize(PointerShape{0, 4, 0, 0, {}, false}));
    // A 2 by 2 shape needs four pixels and has one. Likewise the last bitmap needs 2 * 2 * 4 = 16
    // bytes and has 15.
    EXPECT_FALSE(renderAtDoubleSize(PointerShape{2, 2, 0, 0, {0xffffffff}, false}));
    EXPECT_FALSE(encodePng(RgbaBitmap{}));
    EXPECT_FALSE(encodePng(RgbaBitmap{2, 2, std::vector<std::uint8_t>(15)}));
}

TEST(CursorRenderingTest, PngsReadBackAsTheBitmap) {
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1, 1}, {17, 5}, {64, 64}}) {
        PointerShape shape{width, height, 0, 0, {}, false};
        for (int i = 0; i < width * height; ++i) {
            const std::uint32_t alpha = (i * 37) % 256;
            // Premultiplied colour may not exceed alpha, so the level is a fraction of it. For i =
            // 1 alpha is 37 and the level is 37 * 11 / 255, cut to 1. Green and blue are smaller
            // still.
            const std::uint32_t level = alpha * ((i * 11) % 256) / 255;
            shape.argb.push_back(alpha << 24 | level << 16 | (level / 2) << 8 | (level / 3));
        }
        const auto picture = renderAtDoubleSize(shape);
        ASSERT_TRUE(picture);
        const auto png = encodePng(*picture);
        ASSERT_TRUE(png);
        const auto decoded = decodePng(*png);
        ASSERT_TRUE(decoded) << width << "x" << height;
        EXPECT_EQ(decoded->width, 2 * width);
        EXPECT_EQ(decoded->height, 2 * height);
        EXPECT_EQ(decoded->rgba, picture->rgba) << width << "x" << height;
    }
}

TEST(CursorRenderingTest, FingerprintsTellApartShapesThatDifferInAnythingSent) {
    const PointerShape base{2, 1, 0, 0, {0xff000000, 0}, false};
    // The fingerprint takes the shape as well as the bitmap, because the hotspot and the text flag
    // leave no trace in the pixels. The shape must be renderable, since the result is
    // dereferenced.
    const auto print = [](const PointerShape& shape) { return fingerprint(*renderAtDoubleSize(shape), shape); };
    EXPECT_EQ(print(base), print(PointerShape(base)));

    PointerShape otherHotspot = base;
    otherHotspot.hotspotY = 1;
    PointerShape otherPixel = base;
    // Black at alpha 1 differs from the base pixel in its alpha byte alone.
    otherPixel.argb[1] = 0x01000000;
    PointerShape text = base;
    text.isText = true;
    for (const PointerShape& other : {otherHotspot, otherPixel, text}) EXPECT_NE(print(other), print(base));
    // The same bytes once rendered, in another layout.
    const PointerShape flat{4, 1, 0, 0, {0, 0, 0, 0}, false};
    // Doubled, these are 8 by 2 and 2 by 8: both are 64 zero bytes, so just the dimensions can
    // tell them apart.
    const PointerShape tall{1, 4, 0, 0, {0, 0, 0, 0}, false};
    EXPECT_NE(print(flat), print(tall));
}

// --- On the X server ----------------------------------------------------------------------------

// The fixture's monitors: "LEFT" 1280 x 1024 at root (0, 56), "RIGHT", the primary, 2560 x 1080 at
// root (1280, 0), so global coordinates are root pixels less (1280, 0).
class CursorMonitorTest : public X11Fixture {
protected:
    // A hair longer than 1/60 s, so every step fires exactly one tick.
    static constexpr Duration oneTick{1'000'000'000 / CursorMonitor::ticksPerSecond + 1};

    void SetUp() override {
        X11Fixture::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here before `client` is used.
        if (IsSkipped() || HasFatalFailure()) return;
        const auto version =
            xcb_xfixes_query_version_reply(client->raw(), xcb_xfixes_query_version(client->raw(), 5, 0), nullptr);
        // The reply is null when the query failed. The answer is copied into a bool first, because
        // the reply is freed on the next line.
        const bool hasXFixes2 = version != nullptr && version->major_version >= 2;
        std::free(version);
        if (!hasXFixes2) HELPER_MISSING() << "The X server lacks XFIXES 2";
        monitor = CursorMonitor::make([this](Point global) { moves.push_back(global); },
                                      [this](CursorImage image) { shapes.push_back(std::move(image)); }, mainQueue);
    }

    // Queues the block and drains the runtime, so its effects, including a first tick, are visible
    // when this returns.
    void onMain(const std::function<void()>& block) {
        mainQueue.async(block);
        runtime.runUntilIdle();
    }
    void start() {
        onMain([this] { monitor->start(); });
    }
    void stop() {
        onMain([this] { monitor->stop(); });
    }
    void advanceTicks(int count) {
        for (int i = 0; i < count; ++i) runtime.advance(oneTick);
    }

    // Returns once the server has moved the pointer: its requests are served in order, so the
    // query's answer comes after the warp took effect.
    void warpTo(std::int16_t rootX, std::int16_t rootY) {
        // With no source window the move is unconditional, and with the root as destination the
        // coordinates are absolute root pixels.
        xcb_warp_pointer(client->raw(), XCB_WINDOW_NONE, client->root(), 0, 0, 0, 0, rootX, rootY);
        const auto at = client->pointer();
        ASSERT_EQ(at.rootX, rootX);
        ASSERT_EQ(at.rootY, rootY);
    }

    // Shows `cursor` wherever the pointer is, through a window over the whole screen.
    void show(xcb_cursor_t cursor) {
        xcb_connection_t* c = client->raw();
        // The window is made once and kept, and later calls just change its cursor. It is
        // input-only, so it draws nothing but still decides the cursor, and 3840 by 1080 spans
        // both monitors: 1280 + 2560 across and 56 + 1024 down.
        if (window == XCB_WINDOW_NONE) {
            window = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, window, client->root(), 0, 0, 3840, 1080, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
            xcb_map_window(c, window);
        }
        // The checked request waits for the server, so the create and map requests sent before it
        // have been processed too.
        expectSuccess(xcb_change_window_attributes_checked(c, window, XCB_CW_CURSOR, &cursor), "showing the cursor");
    }

    // A two-colour cursor: `foreground` where the mask rectangle is, transparent elsewhere.
    xcb_cursor_t pixmapCursor(std::uint16_t width, std::uint16_t height, std::uint16_t hotX, std::uint16_t hotY,
                              xcb_rectangle_t mask, std::array<std::uint16_t, 3> foreground) {
        xcb_connection_t* c = client->raw();
        // The source bitmap is all ones, so the pixels the mask lets through take the foreground
        // colour and the background colour passed below never shows.
        const xcb_pixmap_t source = bitmap(width, height, xcb_rectangle_t{0, 0, width, height});
        const xcb_pixmap_t maskBits = bitmap(width, height, mask);
        const xcb_cursor_t cursor = xcb_generate_id(c);
        expectSuccess(xcb_create_cursor_checked(c, cursor, source, maskBits, foreground[0], foreground[1],
                                                foreground[2], 0, 0, 0, hotX, hotY),
                      "creating the cursor");
        // The cursor no longer needs the pixmaps once it is created, so their ids can go at once.
        xcb_free_pixmap(c, source);
        xcb_free_pixmap(c, maskBits);
        return cursor;
    }

    // The core cursor font's glyph, as applications without a cursor theme show it.
    xcb_cursor_t fontCursor(std::uint16_t glyph) {
        xcb_connection_t* c = client->raw();
        const xcb_font_t font = xcb_generate_id(c);
        expectSuccess(xcb_open_font_checked(c, font, 6, "cursor"), "opening the cursor font");
        const xcb_cursor_t cursor = xcb_generate_id(c);
        // In the cursor font each shape is followed by its mask, hence glyph + 1. The colours are
        // black on white.
        expectSuccess(
            xcb_create_glyph_cursor_checked(c, cursor, font, font, glyph, glyph + 1, 0, 0, 0, 65535, 65535, 65535),
            "creating the glyph cursor");
        xcb_close_font(c, font);
        return cursor;
    }

    // Sends the length explicitly, without the terminator. The text pointer tests depend on this
    // name.
    void name(xcb_cursor_t cursor, const std::string& text) {
        expectSuccess(xcb_xfixes_set_cursor_name_checked(client->raw(), cursor, static_cast<std::uint16_t>(text.size()),
                                                         text.c_str()),
                      "naming the cursor");
    }

    VirtualClock clock;
    Runtime runtime{Runtime::Options{0, &clock}};
    SerialQueue mainQueue{"com.brel.amberglade.test.main", runtime};
    // Declared after the clock, runtime and queue it uses, so it is destroyed before them.
    std::shared_ptr<CursorMonitor> monitor;
    std::vector<Point> moves;
    std::vector<CursorImage> shapes;
    // Holds XCB_WINDOW_NONE while no window exists. A test that destroys the window must put that
    // value back, or show would use a dead id.
    xcb_window_t window = XCB_WINDOW_NONE;

private:
    // Makes a one-bit pixmap with ones inside `set` and zeros elsewhere. A new pixmap's contents
    // are undefined, so the whole area is cleared before the rectangle is filled. The caller frees
    // it.
    xcb_pixmap_t bitmap(std::uint16_t width, std::uint16_t height, xcb_rectangle_t set) {
        xcb_connection_t* c = client->raw();
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, 1, pixmap, client->root(), width, height);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        std::uint32_t value = 0;
        xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &value);
        const xcb_rectangle_t whole{0, 0, width, height};
        xcb_poly_fill_rectangle(c, pixmap, gc, 1, &whole);
        value = 1;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &value);
        xcb_poly_fill_rectangle(c, pixmap, gc, 1, &set);
        xcb_free_gc(c, gc);
        return pixmap;
    }

    void expectSuccess(xcb_void_cookie_t cookie, const char* what) {
        // Blocks until the server has handled the request, so this also serves as the round trip
        // other helpers need. A returned error belongs to the caller and is freed below.
        xcb_generic_error_t* error = xcb_request_check(client->raw(), cookie);
        EXPECT_EQ(error, nullptr) << what << " failed with X error " << (error ? int(error->error_code) : 0);
        std::free(error);
    }
};

TEST_F(CursorMonitorTest, PositionsOnEitherMonitorAreGlobalAndLandOnThatDisplay) {
    // Root (1290, 5) less the primary's origin (1280, 0) gives the global point (10, 5).
    warpTo(1290, 5);
    start();
    ASSERT_EQ(moves.size(), 1u) << "the first tick runs at once";
    EXPECT_EQ(moves.back(), (Point{10, 5}));

    const std::vector<DisplayInfo> displays = currentDisplays();
    struct Case {
        std::int16_t rootX, rootY;
        Point global;
        std::uint32_t displayID;
    };
    // The cases include corners: the bottom left pixel of the left monitor, the bottom right of
    // the right one, and (1280, 0), the first pixel past the left monitor, which must map to (0,
    // 0) on the right.
    for (const Case& c : {Case{100, 200, {-1180, 200}, leftID()}, Case{0, 1079, {-1280, 1079}, leftID()},
                          Case{3839, 1079, {2559, 1079}, rightID()}, Case{1280, 0, {0, 0}, rightID()}}) {
        warpTo(c.rootX, c.rootY);
        // Counting before the tick shows that a single tick reports the move, and reports it once.
        const std::size_t before = moves.size();
        advanceTicks(1);
        ASSERT_EQ(moves.size(), before + 1) << c.rootX << "," << c.rootY;
        EXPECT_EQ(moves.back(), c.global);
        // The same point as the Viewer's display list places it.
        const auto on = std::find_if(displays.begin(), displays.end(),
                                     [&](const DisplayInfo& d) { return d.displayPoint(moves.back()).has_value(); });
        ASSERT_NE(on, displays.end());
        EXPECT_EQ(on->id, c.displayID);
    }
}

TEST_F(CursorMonitorTest, AStillPointerIsReportedOnceAndEveryMoveOnce) {
    warpTo(600, 600);
    start();
    advanceTicks(10);
    EXPECT_EQ(moves.size(), 1u);

    warpTo(601, 600);
    advanceTicks(10);
    ASSERT_EQ(moves.size(), 2u);
    // 601 - 1280 = -679: points left of the primary have a negative x.
    EXPECT_EQ(moves.back(), (Point{-679, 600}));
}

TEST_F(CursorMonitorTest, EveryStartReportsPositionAndShapeAfreshAndAStopSilencesIt) {
    warpTo(2000, 300);
    start();
    ASSERT_EQ(moves.size(), 1u);
    ASSERT_EQ(shapes.size(), 1u) << "the shape is checked on the first tick";

    stop();
    warpTo(2001, 300);
    // The cursor changes while the monitor is stopped, so the new shape may show up only after the
    // next start.
    show(fontCursor(152));
    advanceTicks(20);
    EXPECT_EQ(moves.size(), 1u);
    EXPECT_EQ(shapes.size(), 1u);
    // Stopping also removes the tick timer, so nothing is left to fire later.
    EXPECT_EQ(clock.pendingTimers(), 0u);

    start();
    start();  // a start while running begins afresh too
    // One report came from the first start and one from each of the two later ones, although the
    // pointer did not move between those two.
    ASSERT_EQ(moves.size(), 3u);
    ASSERT_EQ(shapes.size(), 3u);
    EXPECT_EQ(moves[1], (Point{721, 300}));
    EXPECT_EQ(moves[2], moves[1]);
    // Equality includes the id, so an unchanged shape keeps its id across a restart.
    EXPECT_EQ(shapes[2], shapes[1]);
    EXPECT_NE(shapes[1].id, shapes[0].id);
}

TEST_F(CursorMonitorTest, ANewShapeIsReportedOnceWithinFourTicks) {
    warpTo(640, 500);
    start();
    ASSERT_EQ(shapes.size(), 1u);

    // The rectangle is off centre and touches no edge, so a shifted, flipped or swapped picture
    // would fail the pixel check.
    const xcb_rectangle_t mask{4, 2, 8, 6};
    show(pixmapCursor(16, 12, 3, 5, mask, {65535, 0, 0}));
    // The start already used one shape check, so the next comes a full period later: nothing after
    // three ticks, the new shape on the fourth.
    advanceTicks(CursorMonitor::ticksPerShapeCheck - 1);
    EXPECT_EQ(shapes.size(), 1u) << "the shape is looked at every fourth tick only";
    advanceTicks(1);
    ASSERT_EQ(shapes.size(), 2u);
    advanceTicks(3 * CursorMonitor::ticksPerShapeCheck);
    EXPECT_EQ(shapes.size(), 2u) << "an unchanged shape is not sent again";

    const CursorImage& image = shapes.back();
    // Size and hotspot are in cursor pixels, while the PNG has twice as many each way, 32 by 24
    // for this 16 by 12 cursor.
    EXPECT_EQ(image.width, 16);
    EXPECT_EQ(image.height, 12);
    EXPECT_EQ(image.hotspotX, 3);
    EXPECT_EQ(image.hotspotY, 5);
    EXPECT_FALSE(image.isText);
    const auto picture = decodePng(image.png);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 32);
    ASSERT_EQ(picture->height, 24);
    const std::vector<std::uint8_t> red{255, 0, 0, 255}, clear{0, 0, 0, 0};
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Halving maps a picture pixel back to the cursor. The mask covers x 4 to 11 and y 2
            // to 7, so red is expected at x 8 to 23 and y 4 to 15.
            const bool inMask =
                x / 2 >= mask.x && x / 2 < mask.x + mask.width && y / 2 >= mask.y && y / 2 < mask.y + mask.height;
            ASSERT_EQ(pixelAt(*picture, x, y), inMask ? red : clear) << x << "," << y;
        }
    }

    // Back to the screen's own cursor: a change again.
    xcb_destroy_window(client->raw(), window);
    window = XCB_WINDOW_NONE;
    // The answer is not needed. Waiting for it ensures the server has destroyed the window before
    // the next tick looks.
    client->pointer();
    advanceTicks(CursorMonitor::ticksPerShapeCheck);
    ASSERT_EQ(shapes.size(), 3u);
    EXPECT_EQ(shapes[2], shapes[0]);
}

TEST_F(CursorMonitorTest, TextPointersAreFlaggedByTheirName) {
    warpTo(2500, 700);
    struct Case {
        const char* name;
        bool isText;
    };
    // "context-menu" contains the letters "text", so a plain substring search would flag it
    // wrongly. The empty entry stands for a cursor that was given no name.
    for (const Case& c : {Case{"xterm", true}, Case{"text", true}, Case{"ibeam", true}, Case{"vertical-text", true},
                          Case{"left_ptr", false}, Case{"context-menu", false}, Case{"", false}}) {
        const xcb_cursor_t cursor = fontCursor(152);
        if (*c.name != '\0') name(cursor, c.name);
        show(cursor);
        // A start checks the shape at once, so no ticks are needed. Stopping at the end of the
        // round makes the next one begin afresh.
        start();
        ASSERT_FALSE(shapes.empty());
        EXPECT_EQ(shapes.back().isText, c.isText) << "'" << c.name << "'";
        stop();
    }
}

TEST_F(CursorMonitorTest, TheSamePictureNamedAsTextIsANewShape) {
    warpTo(2500, 700);
    show(fontCursor(152));
    start();
    const xcb_cursor_t text = fontCursor(152);
    name(text, "xterm");
    show(text);
    advanceTicks(CursorMonitor::ticksPerShapeCheck);
    ASSERT_EQ(shapes.size(), 2u);
    // The pictures are identical byte for byte, so the name alone made this a new shape.
    EXPECT_EQ(shapes[1].png, shapes[0].png);
    EXPECT_FALSE(shapes[0].isText);
    EXPECT_TRUE(shapes[1].isText);
}

TEST_F(CursorMonitorTest, AMonitorLetGoWhileRunningTicksNoMore) {
    start();
    // Drops the fixture's reference. The pending timer must not keep the monitor alive, so the
    // timer count falls to zero straight away.
    monitor.reset();
    EXPECT_EQ(clock.pendingTimers(), 0u);
    warpTo(10, 100);
    advanceTicks(5);
    // The one position comes from the start. The warp afterwards goes unreported.
    EXPECT_EQ(moves.size(), 1u);
}

}  // namespace
}  // namespace amberglade
