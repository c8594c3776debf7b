/*
 * Works out a window's owner, process, layer and whether it belongs to the desktop from its X11
 * properties. Sending and reading are separate steps, so a caller can have the requests of many
 * windows under way at once: the atoms are interned first, then requestWindowProperties sends
 * without waiting, and readWindowTraits collects the answers and decides. Both steps need the same
 * atoms, and a set of cookies can be read only once.
 */
#include "windows/WindowTraits.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace amberglade::desktop {
namespace {

// Layers in the spirit of the usual stacking of floating things; the shortcut logic only asks
// whether a window is ordinary (0) or floats above the ordinary ones (more than 0).
constexpr int floatingLayer = 3;
constexpr int dialogLayer = 8;
constexpr int utilityLayer = 19;
constexpr int dockLayer = 20;
constexpr int statusLayer = 25;
constexpr int popUpMenuLayer = 101;
constexpr int tooltipLayer = 200;

struct TypeLayer {
    std::string_view name;
    int layer;
};

// The order of the rows does not affect the choice, since the window's own list decides. A new row
// needs a larger count here; intern() sizes its cookies from it and matches them by index.
constexpr std::array<TypeLayer, 12> typeLayerTable{{
    {"_NET_WM_WINDOW_TYPE_NORMAL", 0},
    {"_NET_WM_WINDOW_TYPE_TOOLBAR", floatingLayer},
    {"_NET_WM_WINDOW_TYPE_MENU", floatingLayer},
    {"_NET_WM_WINDOW_TYPE_SPLASH", floatingLayer},
    {"_NET_WM_WINDOW_TYPE_DIALOG", dialogLayer},
    {"_NET_WM_WINDOW_TYPE_UTILITY", utilityLayer},
    {"_NET_WM_WINDOW_TYPE_DOCK", dockLayer},
    {"_NET_WM_WINDOW_TYPE_NOTIFICATION", statusLayer},
    {"_NET_WM_WINDOW_TYPE_POPUP_MENU", popUpMenuLayer},
    {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", popUpMenuLayer},
    {"_NET_WM_WINDOW_TYPE_COMBO", popUpMenuLayer},
    {"_NET_WM_WINDOW_TYPE_TOOLTIP", tooltipLayer},
}};
// Windows that keep themselves above the others.
constexpr int aboveLayer = statusLayer;
// Unmanaged windows are the toolkits' menus, pop-ups and tooltips.
constexpr int overrideRedirectLayer = popUpMenuLayer;

// Enough for any sensible WM_CLASS and for the atom lists of the type and state properties.
constexpr std::uint32_t propertyLongWords = 256;

xcb_intern_atom_cookie_t requestAtom(xcb_connection_t* c, std::string_view name) {
    // The 1 asks for existing atoms only. A name the server has never seen is on no window, so
    // there is no point in creating it.
    return xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data());
}

xcb_atom_t readAtom(const X11Connection& connection, xcb_intern_atom_cookie_t cookie) {
    const auto reply = connection.wait(xcb_intern_atom_reply, cookie);
    // A failed request and an unknown name both end as XCB_ATOM_NONE, which later steps take as
    // "do not ask".
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Keeps apart a property that was not asked for, which is harmless, and a request that failed,
// which rules the window out.
struct PropertyAnswer {
    XcbReply<xcb_get_property_reply_t> reply;  // null when the property was not asked for
    bool windowGone = false;
};

PropertyAnswer readProperty(const X11Connection& connection, const std::optional<xcb_get_property_cookie_t>& cookie) {
    if (!cookie) return {};
    PropertyAnswer answer{connection.wait(xcb_get_property_reply, *cookie)};
    // A window without the property still gets a reply, of type none, so no reply at all is taken
    // to mean that the window is gone.
    answer.windowGone = !answer.reply;
    return answer;
}

std::vector<xcb_atom_t> atomList(const xcb_get_property_reply_t* reply) {
    if (reply == nullptr || reply->type != XCB_ATOM_ATOM || reply->format != 32) return {};
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    // The length is in bytes and an atom takes four: 12 bytes are three atoms.
    return std::vector<xcb_atom_t>(atoms, atoms + xcb_get_property_value_length(reply) / 4);
}

// WM_CLASS holds the instance name and then the class name, each ended by a NUL; the class
// names the application.
std::string ownerName(const xcb_get_property_reply_t& reply) {
    if (reply.format != 8) return {};
    const std::string_view value(static_cast<const char*>(xcb_get_property_value(&reply)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(&reply)));
    // From "web\0Browser\0" the first NUL is at 3 and the result is "Browser". Without any NUL
    // there is no class name, and the owner stays empty.
    const std::size_t instanceEnd = value.find('\0');
    if (instanceEnd == std::string_view::npos) return {};
    const std::string_view rest = value.substr(instanceEnd + 1);
    // If the closing NUL is missing, the search finds nothing and the whole rest is taken.
    return std::string(rest.substr(0, rest.find('\0')));
}

std::int32_t processID(const xcb_get_property_reply_t& reply) {
    // Zero stands for an unknown process; the length check keeps an empty property from being
    // read.
    if (reply.type != XCB_ATOM_CARDINAL || reply.format != 32 || xcb_get_property_value_length(&reply) < 4) return 0;
    return static_cast<std::int32_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(&reply)));
}

}  // namespace

WindowAtoms WindowAtoms::intern(const X11Connection& connection) {
    // All 18 names are requested before the first answer is awaited, which saves a round trip for
    // each.
    xcb_connection_t* c = connection.raw();
    const auto wmState = requestAtom(c, "WM_STATE");
    const auto pid = requestAtom(c, "_NET_WM_PID");
    const auto windowType = requestAtom(c, "_NET_WM_WINDOW_TYPE");
    const auto state = requestAtom(c, "_NET_WM_STATE");
    const auto stateAbove = requestAtom(c, "_NET_WM_STATE_ABOVE");
    const auto typeDesktop = requestAtom(c, "_NET_WM_WINDOW_TYPE_DESKTOP");
    std::array<xcb_intern_atom_cookie_t, typeLayerTable.size()> typeCookies{};
    std::transform(typeLayerTable.begin(), typeLayerTable.end(), typeCookies.begin(),
                   [c](const TypeLayer& entry) { return requestAtom(c, entry.name); });

    WindowAtoms atoms;
    atoms.wmState = readAtom(connection, wmState);
    atoms.pid = readAtom(connection, pid);
    atoms.windowType = readAtom(connection, windowType);
    atoms.state = readAtom(connection, state);
    atoms.stateAbove = readAtom(connection, stateAbove);
    atoms.typeDesktop = readAtom(connection, typeDesktop);
    for (std::size_t i = 0; i < typeLayerTable.size(); ++i) {
        const xcb_atom_t atom = readAtom(connection, typeCookies[i]);
        // Types unknown to the server are left out, so XCB_ATOM_NONE never stands in the table as
        // something to match.
        if (atom != XCB_ATOM_NONE) atoms.typeLayers.emplace_back(atom, typeLayerTable[i].layer);
    }
    return atoms;
}

WindowPropertyCookies requestWindowProperties(const X11Connection& connection, const WindowAtoms& atoms,
                                              xcb_window_t window) {
    xcb_connection_t* c = connection.raw();
    const auto request = [&](xcb_atom_t property, xcb_atom_t type) -> std::optional<xcb_get_property_cookie_t> {
        // Asking for atom zero would bring an error, which readProperty would mistake for a
        // vanished window.
        if (property == XCB_ATOM_NONE) return std::nullopt;
        // Reads from the start without deleting, at most 256 units of four bytes, or 1024 bytes;
        // anything longer is cut off.
        return xcb_get_property(c, 0, window, property, type, 0, propertyLongWords);
    };
    // WM_CLASS has a predefined atom, so it needs no check and is requested for every window.
    return WindowPropertyCookies{
        xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, propertyLongWords),
        request(atoms.pid, XCB_ATOM_CARDINAL), request(atoms.windowType, XCB_ATOM_ATOM),
        request(atoms.state, XCB_ATOM_ATOM)};
}

std::optional<WindowTraits> readWindowTraits(const X11Connection& connection, const WindowAtoms& atoms,
                                             const WindowPropertyCookies& cookies, bool overrideRedirect) {
    // All are read before deciding, so that no answer is left waiting in the connection.
    const auto wmClass = connection.wait(xcb_get_property_reply, cookies.wmClass);
    const PropertyAnswer pid = readProperty(connection, cookies.pid);
    const PropertyAnswer type = readProperty(connection, cookies.type);
    const PropertyAnswer state = readProperty(connection, cookies.state);
    // A property that was not asked for does not count against the window; a request without an
    // answer does.
    if (!wmClass || pid.windowGone || type.windowGone || state.windowGone) return std::nullopt;

    WindowTraits traits;
    traits.owner = ownerName(*wmClass);
    if (pid.reply) traits.pid = processID(*pid.reply);

    // The type list is in the application's order of preference: the first one known counts.
    for (const xcb_atom_t typeAtom : atomList(type.reply.get())) {
        // A desktop type ends the search only if no known type came before it. For an unknown type
        // followed by dialog and normal, the unknown one is passed over and the layer is 8.
        if (typeAtom == atoms.typeDesktop) {
            traits.isDesktop = true;
            break;
        }
        const auto known = std::find_if(atoms.typeLayers.begin(), atoms.typeLayers.end(),
                                        [typeAtom](const auto& entry) { return entry.first == typeAtom; });
        if (known != atoms.typeLayers.end()) {
            traits.layer = known->second;
            break;
        }
    }
    const std::vector<xcb_atom_t> states = atomList(state.reply.get());
    if (std::find(states.begin(), states.end(), atoms.stateAbove) != states.end()) {
        // Being kept above can only raise the layer: a normal window goes from 0 to 25, a tooltip
        // stays at 200.
        traits.layer = std::max(traits.layer, aboveLayer);
    }
    // Likewise only upwards: an unmanaged dialog goes from 8 to 101.
    if (overrideRedirect) traits.layer = std::max(traits.layer, overrideRedirectLayer);
    return traits;
}

}  // namespace amberglade::desktop
