/*
 * Creates real X11 windows on one connection and checks how onScreenWindows lists them. Each test
 * describes its windows as plans, creates and maps them, and filters the list down to its own ids
 * before comparing order, owner, process, layer and bounds. Changes to mapping or stacking wait
 * for the server before the list is read, since requests from separate connections have no fixed
 * order between them. Expected positions are relative to the primary monitor, which starts 1280
 * pixels from the left edge of the X screen.
 */
#include "X11Fixture.h"

#include "amberglade/desktop/OnScreenWindows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace amberglade::testing {

using namespace amberglade::desktop;

namespace {

using Window = OnScreenWindow;

// The defaults describe an ordinary 200 by 100 window at the parent's corner with no properties at
// all, so a test names just the fields it is about.
struct WindowPlan {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 200;
    std::uint16_t height = 100;
    std::string wmClass;  // the class part; empty sets no WM_CLASS
    std::optional<std::uint32_t> pid;
    std::vector<std::string> types;
    std::vector<std::string> states;
    bool overrideRedirect = false;
    bool inputOnly = false;
    bool managed = false;  // carries WM_STATE, as a window manager marks the windows it manages
};

// Plays the applications (and, for frames, the window manager) on the test's own connection.
class OnScreenWindowsTest : public X11Fixture {
protected:
    // The window is created but not mapped, so that a test can set up children first or leave it
    // hidden. Position is relative to the parent, and XCB_WINDOW_NONE stands for the root window.
    xcb_window_t create(const WindowPlan& plan, xcb_window_t parent = XCB_WINDOW_NONE) {
        xcb_connection_t* c = client->raw();
        const xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t overrideRedirect = plan.overrideRedirect ? 1 : 0;
        // Border width 0 and the depth copied from the parent suit both window classes; the server
        // rejects an input-only window that has a border.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, parent == XCB_WINDOW_NONE ? client->root() : parent, plan.x,
                          plan.y, plan.width, plan.height, 0,
                          plan.inputOnly ? XCB_WINDOW_CLASS_INPUT_ONLY : XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
        if (!plan.wmClass.empty()) {
            // WM_CLASS holds two strings, instance then class, each ended by a NUL. The NULs are
            // added as one-character strings because appending "\0" would add nothing. For
            // "Editor" the value is 8 + 1 + 6 + 1 = 16 bytes.
            const std::string value = "instance" + std::string(1, '\0') + plan.wmClass + std::string(1, '\0');
            setProperty(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, value.size(), value.data());
        }
        if (plan.pid) setProperty(window, client->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*plan.pid);
        setAtoms(window, "_NET_WM_WINDOW_TYPE", plan.types);
        setAtoms(window, "_NET_WM_STATE", plan.states);
        if (plan.managed) {
            // The property holds two values: state 1, which is the normal state, and the icon
            // window, here none.
            const std::uint32_t normalState[2] = {1, XCB_WINDOW_NONE};
            const xcb_atom_t wmState = client->atom("WM_STATE");
            setProperty(window, wmState, wmState, 32, 2, normalState);
        }
        return window;
    }

    // Returns once the server has mapped it, so that any other connection sees it mapped.
    void map(xcb_window_t window) {
        xcb_map_window(client->raw(), window);
        roundTrip();
    }
    void unmap(xcb_window_t window) {
        xcb_unmap_window(client->raw(), window);
        roundTrip();
    }
    void raise(xcb_window_t window) {
        // With no sibling given, this puts the window on top of everything that shares its parent.
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(client->raw(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        roundTrip();
    }

    xcb_window_t createMapped(const WindowPlan& plan) {
        const xcb_window_t window = create(plan);
        map(window);
        return window;
    }

    // The list read by the host, cut down to the given windows: other tests' windows may linger
    // until the server has noticed their clients are gone.
    static std::vector<Window> listedOf(const std::vector<xcb_window_t>& ours) {
        std::vector<Window> listed = onScreenWindows();
        // Erasing keeps the remaining windows in their order, so front to back still holds for the
        // filtered list.
        std::erase_if(
            listed, [&](const Window& window) { return std::find(ours.begin(), ours.end(), window.id) == ours.end(); });
        return listed;
    }

    static std::vector<std::uint32_t> idsOf(const std::vector<Window>& windows) {
        std::vector<std::uint32_t> ids;
        for (const Window& window : windows) ids.push_back(window.id);
        return ids;
    }

private:
    // The count is in items of format bits, not in bytes: a string passes its length with format
    // 8, while a process id passes 1 with format 32.
    void setProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint8_t format, std::size_t count,
                     const void* data) {
        xcb_change_property(client->raw(), XCB_PROP_MODE_REPLACE, window, property, type, format,
                            static_cast<std::uint32_t>(count), data);
    }
    void setAtoms(xcb_window_t window, const std::string& property, const std::vector<std::string>& names) {
        // No names means no property, which is a different case for the reader than a property
        // with an empty list.
        if (names.empty()) return;
        std::vector<xcb_atom_t> atoms;
        for (const std::string& name : names) atoms.push_back(client->atom(name));
        setProperty(window, client->atom(property), XCB_ATOM_ATOM, 32, atoms.size(), atoms.data());
    }
    // The server handles one connection's requests in order, so a reply to this harmless query
    // shows that everything sent before it has been carried out. Waiting for the reply also
    // flushes the requests still queued. The reply is allocated with malloc and belongs to the
    // caller, hence the free.
    void roundTrip() {
        std::free(xcb_get_input_focus_reply(client->raw(), xcb_get_input_focus(client->raw()), nullptr));
    }
};

TEST_F(OnScreenWindowsTest, ListsWindowsFrontToBackInGlobalCoordinatesWithOwnerAndProcess) {
    const xcb_window_t editor =
        createMapped({.x = 1380, .y = 100, .width = 400, .height = 300, .wmClass = "Editor", .pid = 1234});
    const xcb_window_t terminal =
        createMapped({.x = 0, .y = 56, .width = 300, .height = 200, .wmClass = "Terminal", .pid = 99});

    const std::vector<Window> listed = listedOf({editor, terminal});
    ASSERT_EQ(listed.size(), 2u);
    // X position 0 becomes 0 - 1280 = -1280, and the editor's 1380 becomes 100. The y values don't
    // change.
    EXPECT_EQ(listed[0], (Window{terminal, "Terminal", 99, 0, Rect{-1280, 56, 300, 200}}))
        << "the last one mapped is in front; the left monitor lies left of the primary one";
    EXPECT_EQ(listed[1], (Window{editor, "Editor", 1234, 0, Rect{100, 100, 400, 300}}));

    raise(editor);
    // Neither window was mapped again, so a changed order shows that the list follows the stacking
    // and not the order of mapping.
    EXPECT_EQ(idsOf(listedOf({editor, terminal})), (std::vector<std::uint32_t>{editor, terminal}));
}

TEST_F(OnScreenWindowsTest, LeavesOutWhatIsNotOnScreenAndTheDesktop) {
    const xcb_window_t neverMapped = create({.wmClass = "Hidden"});
    const xcb_window_t unmapped = createMapped({.wmClass = "Closed"});
    unmap(unmapped);
    // Measured against the 3840 by 1080 of the desktop window below, x = 4000 lies wholly past the
    // right edge.
    const xcb_window_t offScreen = createMapped({.x = 4000, .y = 0, .wmClass = "Away"});
    // Mapped and within the screen, but an input-only window has nothing to show, so it must not
    // be listed.
    const xcb_window_t inputOnly = createMapped({.inputOnly = true});
    const xcb_window_t desktop =
        createMapped({.width = 3840, .height = 1080, .wmClass = "Desktop", .types = {"_NET_WM_WINDOW_TYPE_DESKTOP"}});
    // A 200 pixel wide window at x = 3800 keeps 40 columns inside 3840, and that is enough to be
    // listed.
    const xcb_window_t partlyOnScreen = createMapped({.x = 3800, .y = 1000, .wmClass = "Edge"});

    const std::vector<Window> listed = listedOf({neverMapped, unmapped, offScreen, inputOnly, desktop, partlyOnScreen});
    EXPECT_EQ(idsOf(listed), (std::vector<std::uint32_t>{partlyOnScreen}));
}

TEST_F(OnScreenWindowsTest, FloatingWindowsGetALayerAboveOrdinaryOnes) {
    struct Case {
        const char* name;
        WindowPlan plan;
        bool floats;
    };
    // With several types, the first known one decides: an unknown type before normal is skipped
    // and the window stays ordinary, while a dialog before normal floats. For states the whole
    // list counts, since "above" is found behind "sticky".
    const Case cases[] = {
        {"no type", {}, false},
        {"normal", {.types = {"_NET_WM_WINDOW_TYPE_NORMAL"}}, false},
        {"an unknown type before normal",
         {.types = {"_VENDOR_WM_WINDOW_TYPE_BANNER", "_NET_WM_WINDOW_TYPE_NORMAL"}},
         false},
        {"override-redirect", {.overrideRedirect = true}, true},
        {"kept above", {.states = {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE"}}, true},
        {"dock", {.types = {"_NET_WM_WINDOW_TYPE_DOCK"}}, true},
        {"dialog before normal", {.types = {"_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_NORMAL"}}, true},
        {"utility", {.types = {"_NET_WM_WINDOW_TYPE_UTILITY"}}, true},
        {"splash", {.types = {"_NET_WM_WINDOW_TYPE_SPLASH"}}, true},
        {"notification", {.types = {"_NET_WM_WINDOW_TYPE_NOTIFICATION"}}, true},
        {"pop-up menu", {.types = {"_NET_WM_WINDOW_TYPE_POPUP_MENU"}}, true},
        {"drop-down menu", {.types = {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"}}, true},
        {"tooltip", {.types = {"_NET_WM_WINDOW_TYPE_TOOLTIP"}}, true},
        {"combo", {.types = {"_NET_WM_WINDOW_TYPE_COMBO"}}, true},
        {"torn-off menu", {.types = {"_NET_WM_WINDOW_TYPE_MENU"}}, true},
        {"toolbar", {.types = {"_NET_WM_WINDOW_TYPE_TOOLBAR"}}, true},
    };
    std::vector<xcb_window_t> windows;
    for (const Case& c : cases) windows.push_back(createMapped(c.plan));

    const std::vector<Window> listed = listedOf(windows);
    // The plans share the same position and size, so later windows cover earlier ones completely.
    // They are still expected, so being covered doesn't remove a window from the list.
    ASSERT_EQ(listed.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Looked up by id, because the list runs front to back while the cases were mapped in
        // table order.
        const auto window = std::find_if(listed.begin(), listed.end(),
                                         [&](const Window& listedWindow) { return listedWindow.id == windows[i]; });
        ASSERT_NE(window, listed.end());
        // Just the sign of the layer is checked, so the floating kinds are free to use different
        // positive values.
        EXPECT_EQ(window->layer > 0, cases[i].floats) << "layer " << window->layer;
        // No plan in the table sets a class or a process id, so the list must report an empty
        // owner and 0 for them.
        EXPECT_EQ(window->owner, "");
        EXPECT_EQ(window->pid, 0);
    }
}

TEST_F(OnScreenWindowsTest, AFramedWindowIsListedAsTheApplicationWindowInTheFramesPlace) {
    // A window manager's frame holding the application window directly, and one with a wrapper between.
    const xcb_window_t frame = create({.x = 1300, .y = 20, .width = 500, .height = 400});
    // The managed flag marks this inner window as the application's own. The frames and the
    // wrapper go without it, which lets the list tell them apart.
    const xcb_window_t framed =
        create({.x = 5, .y = 25, .width = 490, .height = 370, .wmClass = "Framed", .pid = 77, .managed = true}, frame);
    const xcb_window_t outerFrame = create({.x = 1900, .y = 20, .width = 300, .height = 200});
    const xcb_window_t wrapper = create({.x = 0, .y = 20, .width = 300, .height = 180}, outerFrame);
    const xcb_window_t wrapped = create({.width = 300,
                                         .height = 180,
                                         .wmClass = "Wrapped",
                                         .pid = 78,
                                         .types = {"_NET_WM_WINDOW_TYPE_DIALOG"},
                                         .managed = true},
                                        wrapper);
    // Children are mapped before their parents, and a window can't be seen until its ancestors are
    // mapped too. Each group thus appears complete when its outer window is mapped. The outer
    // frame comes last and ends up in front.
    for (const xcb_window_t window : {framed, frame, wrapped, wrapper, outerFrame}) map(window);

    const std::vector<Window> listed = listedOf({frame, framed, outerFrame, wrapper, wrapped});
    // Five windows go in and two come out, since the frames and the wrapper must not appear under
    // their own ids.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, wrapped);
    EXPECT_EQ(listed[0].owner, "Wrapped");
    EXPECT_EQ(listed[0].pid, 78);
    // The dialog type is set on the inner window alone, so the layer has to come from there and
    // not from the frame.
    EXPECT_GT(listed[0].layer, 0);
    // Bounds are those of the outermost frame: 1900 - 1280 = 620 across, and a height of 200
    // rather than the inner window's 180.
    EXPECT_EQ(listed[0].bounds, (Rect{620, 20, 300, 200}));
    // Again the frame's place, 1300 - 1280 = 20, and its 500 by 400 instead of 490 by 370, but
    // with the application window's id, class and process.
    EXPECT_EQ(listed[1], (Window{framed, "Framed", 77, 0, Rect{20, 20, 500, 400}}));
}

}  // namespace
}  // namespace amberglade::testing
