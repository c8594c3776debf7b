#include "X11TestClient.h"

#include <xcb/xcbext.h>

#include <poll.h>
#include <sys/uio.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace amberglade::testing {
namespace {

template <class T>
struct Freed {
    T* value;
    explicit Freed(T* v) : value(v) {}
    ~Freed() { std::free(value); }
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    std::free(error);
    return error == nullptr && xcb_connection_has_error(c) == 0;
}

// libxcb-randr 1.15 gets the length of SetMonitor wrong and the server drops the connection, so
// the request is put together by hand.
xcb_void_cookie_t sendSetMonitor(xcb_connection_t* c, xcb_window_t window, const xcb_randr_monitor_info_t& info,
                                 const xcb_randr_output_t* outputs) {
    static const xcb_protocol_request_t request{3, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_randr_set_monitor_request_t header{};
    header.window = window;
    iovec parts[5];
    parts[2].iov_base = &header;
    parts[2].iov_len = sizeof header;
    parts[3].iov_base = const_cast<xcb_randr_monitor_info_t*>(&info);
    parts[3].iov_len = sizeof info;
    parts[4].iov_base = const_cast<xcb_randr_output_t*>(outputs);
    parts[4].iov_len = sizeof(xcb_randr_output_t) * info.nOutput;
    return xcb_void_cookie_t{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request)};
}

void appendCard(std::vector<std::uint8_t>& out, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

X11TestClient::X11TestClient() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_) == 0) screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
}

X11TestClient::~X11TestClient() { xcb_disconnect(connection_); }

bool X11TestClient::connected() const { return screen_ != nullptr && xcb_connection_has_error(connection_) == 0; }

xcb_atom_t X11TestClient::atom(const std::string& name) const {
    Freed reply(
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, name.size(), name.c_str()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<xcb_randr_output_t> X11TestClient::outputs() const {
    Freed reply(xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, root()), nullptr));
    if (!reply) return {};
    const xcb_randr_output_t* first = xcb_randr_get_screen_resources_current_outputs(reply.value);
    return {first, first + xcb_randr_get_screen_resources_current_outputs_length(reply.value)};
}

bool X11TestClient::setMonitor(const std::string& name, bool primary, std::int16_t x, std::int16_t y,
                               std::uint16_t width, std::uint16_t height, std::optional<xcb_randr_output_t> output) {
    // The server refuses to overwrite a monitor in place.
    deleteMonitor(name);
    xcb_randr_monitor_info_t info{};
    info.name = atom(name);
    info.primary = primary ? 1 : 0;
    info.x = x;
    info.y = y;
    info.width = width;
    info.height = height;
    info.width_in_millimeters = width / 4u;
    info.height_in_millimeters = height / 4u;
    info.nOutput = output ? 1 : 0;
    const xcb_randr_output_t outputs[1] = {output.value_or(0)};
    return succeeded(connection_, sendSetMonitor(connection_, root(), info, outputs));
}

bool X11TestClient::deleteMonitor(const std::string& name) {
    return succeeded(connection_, xcb_randr_delete_monitor_checked(connection_, root(), atom(name)));
}

bool X11TestClient::setOutputProperty(xcb_randr_output_t output, const std::string& name,
                                      const std::vector<std::uint8_t>& value) {
    return succeeded(connection_, xcb_randr_change_output_property_checked(
                                      connection_, output, atom(name), XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
                                      static_cast<std::uint32_t>(value.size()), value.data()));
}

bool X11TestClient::deleteOutputProperty(xcb_randr_output_t output, const std::string& name) {
    return succeeded(connection_, xcb_randr_delete_output_property_checked(connection_, output, atom(name)));
}

bool X11TestClient::publishIntegerSetting(const std::string& name, std::int32_t value) {
    if (settingsOwner_ == XCB_WINDOW_NONE) {
        settingsOwner_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, settingsOwner_, root(), 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    // Little-endian blob: byte order, 3 unused, serial, count, then one integer setting.
    std::vector<std::uint8_t> blob{0, 0, 0, 0};
    appendCard(blob, 1, 4);
    appendCard(blob, 1, 4);
    blob.push_back(0);  // integer
    blob.push_back(0);
    appendCard(blob, static_cast<std::uint32_t>(name.size()), 2);
    blob.insert(blob.end(), name.begin(), name.end());
    while (blob.size() % 4 != 0) blob.push_back(0);
    appendCard(blob, 0, 4);  // last-change serial
    appendCard(blob, static_cast<std::uint32_t>(value), 4);

    const xcb_atom_t settings = atom("_XSETTINGS_SETTINGS");
    const bool stored =
        succeeded(connection_, xcb_change_property_checked(connection_, XCB_PROP_MODE_REPLACE, settingsOwner_, settings,
                                                           settings, 8, blob.size(), blob.data()));
    return stored && succeeded(connection_, xcb_set_selection_owner_checked(connection_, settingsOwner_,
                                                                            atom("_XSETTINGS_S0"), XCB_CURRENT_TIME));
}

bool X11TestClient::openWindow() {
    window_ = xcb_generate_id(connection_);
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                 XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root(), 0, 0, screen_->width_in_pixels,
                      screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &events);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
    const bool mapped = eventually([&] {
        readPendingEvents();
        return !events_.empty() && events_.back().type == XCB_MAP_NOTIFY;
    });
    events_.clear();
    return mapped && succeeded(connection_, xcb_set_input_focus_checked(connection_, XCB_INPUT_FOCUS_POINTER_ROOT,
                                                                        window_, XCB_CURRENT_TIME));
}

void X11TestClient::readPendingEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        SeenEvent seen;
        seen.type = event->response_type & 0x7F;
        switch (seen.type) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE:
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            // Key and button events share one layout.
            const auto* input = reinterpret_cast<const xcb_key_press_event_t*>(event);
            seen.detail = input->detail;
            seen.state = input->state;
            seen.time = input->time;
            seen.rootX = input->root_x;
            seen.rootY = input->root_y;
            events_.push_back(seen);
            break;
        }
        case XCB_MAP_NOTIFY: events_.push_back(seen); break;
        default: break;
        }
        std::free(event);
    }
}

std::vector<SeenEvent> X11TestClient::waitForEvents(std::size_t count,
                                                    const std::function<bool(const SeenEvent&)>& wanted,
                                                    std::chrono::milliseconds timeout) {
    std::vector<SeenEvent> picked;
    eventually(
        [&] {
            readPendingEvents();
            picked.clear();
            for (const SeenEvent& event : events_) {
                if (wanted(event)) picked.push_back(event);
            }
            return picked.size() >= count;
        },
        timeout);
    return picked;
}

void X11TestClient::clearEvents() {
    readPendingEvents();
    events_.clear();
}

std::uint32_t X11TestClient::keysym(std::uint8_t keycode, int column) const {
    Freed reply(
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, keycode, 1), nullptr));
    if (!reply || column >= reply->keysyms_per_keycode) return 0;
    return xcb_get_keyboard_mapping_keysyms(reply.value)[column];
}

X11TestClient::PointerState X11TestClient::pointer() const {
    Freed reply(xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root()), nullptr));
    if (!reply) return {};
    return PointerState{reply->root_x, reply->root_y, reply->mask};
}

std::vector<std::uint8_t> X11TestClient::keysDown() const {
    Freed reply(xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr));
    std::vector<std::uint8_t> down;
    if (!reply) return down;
    for (int keycode = 0; keycode < 256; ++keycode) {
        if ((reply->keys[keycode / 8] >> (keycode % 8)) & 1) down.push_back(static_cast<std::uint8_t>(keycode));
    }
    return down;
}

}  // namespace amberglade::testing
