#include "amberglade/desktop/OnScreenWindows.h"

#include "windows/WindowTraits.h"
#include "x11/MonitorLayout.h"
#include "x11/X11Connection.h"

#include <algorithm>

// How the X server's windows become the on-screen list:
// - Stacking order: query_tree on the root gives its children bottom to top; the list is the
//   reverse, front first.
// - On screen: viewable (mapped, and so are its ancestors), drawing something (not input-only)
//   and overlapping the root window.
// - Under a reparenting window manager a root child is a frame and the application window is the
//   descendant carrying WM_STATE; without a window manager, and for unmanaged pop-ups, the root
//   child is the application window. `id`, owner, pid and layer come from the application
//   window; `bounds` are the root child's outer rectangle in global coordinates (root pixels
//   minus the primary monitor's top left), since the frame is what the user sees.
// - Desktop elements (windows of the desktop type) are left out; the root is no child of its own.
// Everything is asked for in batches, so a reading costs a handful of round trips whatever the
// number of windows. A window that vanishes meanwhile is left out.
namespace amberglade::desktop {
namespace {

// Window managers put the application window one or two levels below its frame; searching
// deeper would walk the toolkits' own subwindows of unmanaged windows for nothing.
constexpr int clientSearchDepth = 3;

struct RootView {
    std::vector<xcb_window_t> childrenFrontFirst;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

struct TopLevel {
    xcb_window_t frame = XCB_WINDOW_NONE;
    xcb_window_t client = XCB_WINDOW_NONE;
    bool overrideRedirect = false;
    bool clientKnown = false;
    Rect rootBounds;
};

std::optional<RootView> readRoot(const X11Connection& connection) {
    xcb_connection_t* c = connection.raw();
    const auto treeCookie = xcb_query_tree(c, connection.root());
    // The root's own geometry, not the connection set-up's, follows screen size changes.
    const auto geometryCookie = xcb_get_geometry(c, connection.root());
    const auto tree = connection.wait(xcb_query_tree_reply, treeCookie);
    const auto geometry = connection.wait(xcb_get_geometry_reply, geometryCookie);
    if (!tree || !geometry) return std::nullopt;

    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    RootView root;
    root.childrenFrontFirst.assign(children, children + xcb_query_tree_children_length(tree.get()));
    std::reverse(root.childrenFrontFirst.begin(), root.childrenFrontFirst.end());
    root.width = geometry->width;
    root.height = geometry->height;
    return root;
}

std::optional<xcb_get_property_cookie_t> requestWmState(const X11Connection& connection, const WindowAtoms& atoms,
                                                        xcb_window_t window) {
    // A server that never saw WM_STATE has no managed windows, and would refuse the unknown atom.
    if (atoms.wmState == XCB_ATOM_NONE) return std::nullopt;
    // Only whether the property exists matters, so none of its value is read.
    return xcb_get_property(connection.raw(), 0, window, atoms.wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
}

bool hasWmState(const X11Connection& connection, const std::optional<xcb_get_property_cookie_t>& cookie) {
    if (!cookie) return false;
    const auto reply = connection.wait(xcb_get_property_reply, *cookie);
    return reply && reply->type != XCB_ATOM_NONE;
}

bool overlaps(const Rect& bounds, const RootView& root) {
    return bounds.x < root.width && bounds.x + bounds.width > 0 && bounds.y < root.height &&
           bounds.y + bounds.height > 0;
}

// The root's children that show on screen, front first, with what the frame alone tells.
std::vector<TopLevel> visibleTopLevels(const X11Connection& connection, const WindowAtoms& atoms,
                                       const RootView& root) {
    struct Cookies {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        std::optional<xcb_get_property_cookie_t> wmState;
    };
    xcb_connection_t* c = connection.raw();
    std::vector<Cookies> cookies;
    cookies.reserve(root.childrenFrontFirst.size());
    for (const xcb_window_t child : root.childrenFrontFirst) {
        cookies.push_back({xcb_get_window_attributes(c, child), xcb_get_geometry(c, child),
                           requestWmState(connection, atoms, child)});
    }

    std::vector<TopLevel> visible;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        const auto attributes = connection.wait(xcb_get_window_attributes_reply, cookies[i].attributes);
        const auto geometry = connection.wait(xcb_get_geometry_reply, cookies[i].geometry);
        const bool managedItself = hasWmState(connection, cookies[i].wmState);
        if (!attributes || !geometry) continue;
        if (attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
            continue;
        }
        const double border = 2.0 * geometry->border_width;
        TopLevel top;
        top.frame = root.childrenFrontFirst[i];
        top.client = top.frame;
        top.overrideRedirect = attributes->override_redirect != 0;
        // A window manager never frames an unmanaged window.
        top.clientKnown = managedItself || top.overrideRedirect;
        top.rootBounds = Rect{static_cast<double>(geometry->x), static_cast<double>(geometry->y),
                              geometry->width + border, geometry->height + border};
        if (overlaps(top.rootBounds, root)) visible.push_back(top);
    }
    return visible;
}

// Looks below each frame for the application window, one tree level at a time for all frames at
// once. A frame without one is taken as the application window itself.
void findClients(const X11Connection& connection, const WindowAtoms& atoms, std::vector<TopLevel>& tops) {
    if (atoms.wmState == XCB_ATOM_NONE) return;
    xcb_connection_t* c = connection.raw();
    struct Searching {
        std::size_t top;
        xcb_window_t window;
    };
    std::vector<Searching> level;
    for (std::size_t i = 0; i < tops.size(); ++i) {
        if (!tops[i].clientKnown) level.push_back({i, tops[i].frame});
    }

    for (int depth = 0; depth < clientSearchDepth && !level.empty(); ++depth) {
        std::vector<xcb_query_tree_cookie_t> treeCookies;
        treeCookies.reserve(level.size());
        for (const Searching& searching : level) treeCookies.push_back(xcb_query_tree(c, searching.window));

        std::vector<Searching> below;
        for (std::size_t i = 0; i < level.size(); ++i) {
            const auto tree = connection.wait(xcb_query_tree_reply, treeCookies[i]);
            if (!tree) continue;
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            // Front first, as at the top.
            for (int k = xcb_query_tree_children_length(tree.get()) - 1; k >= 0; --k) {
                below.push_back({level[i].top, children[k]});
            }
        }

        std::vector<std::optional<xcb_get_property_cookie_t>> stateCookies;
        stateCookies.reserve(below.size());
        for (const Searching& searching : below) {
            stateCookies.push_back(requestWmState(connection, atoms, searching.window));
        }
        for (std::size_t i = 0; i < below.size(); ++i) {
            TopLevel& top = tops[below[i].top];
            if (hasWmState(connection, stateCookies[i]) && !top.clientKnown) {
                top.client = below[i].window;
                top.clientKnown = true;
            }
        }

        level.clear();
        std::copy_if(below.begin(), below.end(), std::back_inserter(level),
                     [&tops](const Searching& searching) { return !tops[searching.top].clientKnown; });
    }
}

std::vector<OnScreenWindow> readWindows(const X11Connection& connection) {
    const std::optional<Point> origin = globalOriginInRoot(connection);
    if (!origin) return {};
    const WindowAtoms atoms = WindowAtoms::intern(connection);
    const std::optional<RootView> root = readRoot(connection);
    if (!root) return {};

    std::vector<TopLevel> tops = visibleTopLevels(connection, atoms, *root);
    findClients(connection, atoms, tops);

    std::vector<WindowPropertyCookies> cookies;
    cookies.reserve(tops.size());
    for (const TopLevel& top : tops) cookies.push_back(requestWindowProperties(connection, atoms, top.client));

    std::vector<OnScreenWindow> windows;
    for (std::size_t i = 0; i < tops.size(); ++i) {
        const std::optional<WindowTraits> traits =
            readWindowTraits(connection, atoms, cookies[i], tops[i].overrideRedirect);
        if (!traits || traits->isDesktop) continue;
        const Rect& inRoot = tops[i].rootBounds;
        windows.push_back(
            OnScreenWindow{tops[i].client, traits->owner, traits->pid, traits->layer,
                           Rect{inRoot.x - origin->x, inRoot.y - origin->y, inRoot.width, inRoot.height}});
    }
    return windows;
}

}  // namespace

std::vector<OnScreenWindow> onScreenWindows() {
    const auto connection = X11Connection::shared();
    if (!connection) return {};
    return readWindows(*connection);
}

}  // namespace amberglade::desktop
