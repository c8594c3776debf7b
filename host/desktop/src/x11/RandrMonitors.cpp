/*
 * Reads the monitor list and the EDID of single outputs through RandR, copying what it needs out
 * of each reply before that is freed. `readMonitors` checks the extension and its version on every
 * call, then asks for the list and for each monitor's name separately.
 */
#include "x11/RandrMonitors.h"

namespace amberglade::desktop {
namespace {

void requireMonitorSupport(const X11Connection& connection) {
    connection.requireExtension(&xcb_randr_id, "RANDR");
    xcb_connection_t* c = connection.raw();
    const auto version = connection.wait(xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5));
    // Version 1.4 is refused, 1.5 passes, and so would any 2.x.
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
        throw X11Error(X11Error::Kind::missingExtension, "The X server lacks RANDR 1.5 monitors");
    }
}

}  // namespace

std::vector<RandrMonitor> readMonitors(const X11Connection& connection) {
    requireMonitorSupport(connection);
    xcb_connection_t* c = connection.raw();
    // The final 1 limits the answer to active monitors.
    const auto reply = connection.wait(xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, connection.root(), 1));
    if (!reply) throw X11Error(X11Error::Kind::requestFailed, "Reading the RandR monitors failed");

    std::vector<RandrMonitor> monitors;
    // Entries vary in size because each is followed by its own outputs, so the iterator has to
    // step through them; indexing would misread the second one.
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        RandrMonitor monitor;
        monitor.nameAtom = info.name;
        // An atom whose name cannot be read leaves the name empty and keeps the monitor in the
        // list.
        monitor.name = connection.atomName(info.name).value_or(std::string());
        monitor.isPrimary = info.primary != 0;
        monitor.x = info.x;
        monitor.y = info.y;
        monitor.width = info.width;
        monitor.height = info.height;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
        monitor.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(it.data));
        monitors.push_back(std::move(monitor));
    }
    return monitors;
}

Bytes outputEdid(const X11Connection& connection, xcb_randr_output_t output) {
    // Looks the atom up without creating it; if the server has never seen the name, no output can
    // carry the property.
    const xcb_atom_t edidAtom = connection.atom("EDID", true);
    if (edidAtom == XCB_ATOM_NONE) return {};
    xcb_connection_t* c = connection.raw();
    // 512 bytes cover a base block and three extensions, more than any name or serial needs.
    constexpr std::uint32_t longWords = 128;
    // The length counts 4-byte units, so 128 asks for up to 512 bytes from offset 0, and a longer
    // blob is cut there.
    const auto reply =
        connection.wait(xcb_randr_get_output_property_reply,
                        xcb_randr_get_output_property(c, output, edidAtom, XCB_ATOM_ANY, 0, longWords, 0, 0));
    // A property the output lacks comes back as a reply with format 0, so it ends here as empty,
    // just like a failed request.
    if (!reply || reply->format != 8) return {};
    const std::uint8_t* data = xcb_randr_get_output_property_data(reply.get());
    return Bytes(data, data + xcb_randr_get_output_property_data_length(reply.get()));
}

}  // namespace amberglade::desktop
