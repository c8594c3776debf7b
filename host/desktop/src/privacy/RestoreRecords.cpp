#include "privacy/RestoreRecords.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

namespace amberglade::desktop {
namespace {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

xcb_window_t firstRoot(xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    if (setup == nullptr) return XCB_NONE;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    return screens.rem > 0 ? screens.data->root : XCB_NONE;
}

xcb_atom_t recordAtom(xcb_connection_t* connection, std::string_view name, bool onlyIfExists) {
    xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, static_cast<std::uint8_t>(onlyIfExists),
                                                      static_cast<std::uint16_t>(name.size()), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

bool writeRecord(xcb_connection_t* connection, std::string_view name, ByteView bytes) {
    if (xcb_connection_has_error(connection) != 0 || bytes.size() > std::numeric_limits<std::uint32_t>::max() / 4)
        return false;
    xcb_window_t root = firstRoot(connection);
    xcb_atom_t atom = recordAtom(connection, name, false);
    if (root == XCB_NONE || atom == XCB_ATOM_NONE) return false;
    xcb_void_cookie_t change =
        xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, root, atom, XCB_ATOM_CARDINAL, 8,
                                    static_cast<std::uint32_t>(bytes.size()), bytes.data());
    if (xcb_generic_error_t* error = xcb_request_check(connection, change)) {
        std::free(error);
        return false;
    }
    std::optional<Bytes> stored = readRecord(connection, name);
    return stored && stored->size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), stored->begin());
}

std::optional<Bytes> readRecord(xcb_connection_t* connection, std::string_view name) {
    if (xcb_connection_has_error(connection) != 0) return std::nullopt;
    xcb_window_t root = firstRoot(connection);
    xcb_atom_t atom = recordAtom(connection, name, true);
    if (root == XCB_NONE || atom == XCB_ATOM_NONE) return std::nullopt;
    // A record is a few kilobytes at most; asking for everything at once keeps this one round trip.
    constexpr std::uint32_t everything = std::numeric_limits<std::uint32_t>::max() / 4;
    xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, root, atom, XCB_ATOM_CARDINAL, 0, everything);
    std::unique_ptr<xcb_get_property_reply_t, FreeReply> reply(xcb_get_property_reply(connection, cookie, nullptr));
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 8) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    return Bytes(data, data + xcb_get_property_value_length(reply.get()));
}

void deleteRecord(xcb_connection_t* connection, std::string_view name) {
    if (xcb_connection_has_error(connection) != 0) return;
    xcb_window_t root = firstRoot(connection);
    xcb_atom_t atom = recordAtom(connection, name, true);
    if (root == XCB_NONE || atom == XCB_ATOM_NONE) return;
    std::free(xcb_request_check(connection, xcb_delete_property_checked(connection, root, atom)));
}

}  // namespace amberglade::desktop
