/*
 * Looks up one integer setting in the property published by the owner of the screen's XSETTINGS
 * selection. `xsettingsInteger` finds that owner, fetches the property and hands its bytes to
 * `findInteger`, which walks the entries from the front with a `SettingsReader`. Entries have no
 * fixed size, so one that is passed over must still be consumed exactly, or the next would be read
 * from the wrong offset. A read past the end gives up the whole search, and the caller sees the
 * same empty result as for an absent setting.
 */
#include "x11/XSettings.h"

#include "amberglade/core/Bytes.h"

#include <fmt/format.h>

namespace amberglade::desktop {
namespace {

enum SettingType : std::uint8_t { integer = 0, string = 1, color = 2 };

// Rounds up to a multiple of four, as the blob pads its strings: 19 becomes 22 & ~3 = 20, and 20
// stays 20.
std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// Reads the manager's settings blob, which another client wrote: every length is checked.
class SettingsReader {
public:
    SettingsReader(ByteView data, bool bigEndian) : data_(data), bigEndian_(bigEndian) {}

    bool skip(std::size_t count) {
        // `offset_` never exceeds the size, so this subtraction cannot wrap, while `offset_ +
        // count` could.
        if (count > data_.size() - offset_) return false;
        offset_ += count;
        return true;
    }
    // Builds the value from its most significant byte down, so little-endian input is read
    // backwards: the bytes 90 01 00 00 give 0x190, which is 400.
    std::optional<std::uint32_t> card(std::size_t width) {
        if (width > data_.size() - offset_) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::uint8_t byte = data_[offset_ + (bigEndian_ ? i : width - 1 - i)];
            value = value << 8 | byte;
        }
        offset_ += width;
        return value;
    }
    std::optional<std::string_view> text(std::size_t length) {
        if (padded(length) > data_.size() - offset_) return std::nullopt;
        const std::string_view value(reinterpret_cast<const char*>(data_.data() + offset_), length);
        offset_ += padded(length);
        return value;
    }

private:
    ByteView data_;
    bool bigEndian_;
    std::size_t offset_ = 0;
};

std::optional<std::int32_t> findInteger(ByteView data, std::string_view wanted) {
    if (data.empty()) return std::nullopt;
    SettingsReader reader(data, data[0] == 1);
    if (!reader.skip(4) || !reader.card(4)) return std::nullopt;  // byte order, serial
    const auto count = reader.card(4);
    if (!count) return std::nullopt;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto type = reader.card(1);
        if (!type || !reader.skip(1)) return std::nullopt;
        const auto nameLength = reader.card(2);
        if (!nameLength) return std::nullopt;
        const auto name = reader.text(*nameLength);
        if (!name || !reader.card(4)) return std::nullopt;  // last-change serial
        switch (*type) {
        case integer: {
            const auto value = reader.card(4);
            if (!value) return std::nullopt;
            if (*name == wanted) return static_cast<std::int32_t>(*value);
            break;
        }
        case string: {
            const auto length = reader.card(4);
            // The text itself is not wanted, but reading it moves past the value and its padding.
            if (!length || !reader.text(*length)) return std::nullopt;
            break;
        }
        case color:
            if (!reader.skip(8)) return std::nullopt;
            break;
        // The size of an unknown type's value is unknown too, so the next entry cannot be found.
        default: return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> xsettingsInteger(const X11Connection& connection, std::string_view name) {
    xcb_connection_t* c = connection.raw();
    const xcb_atom_t selection = connection.atom(fmt::format("_XSETTINGS_S{}", connection.screenNumber()), true);
    const xcb_atom_t settings = connection.atom("_XSETTINGS_SETTINGS", true);
    if (selection == XCB_ATOM_NONE || settings == XCB_ATOM_NONE) return std::nullopt;

    const auto owner = connection.wait(xcb_get_selection_owner_reply, xcb_get_selection_owner(c, selection));
    if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;

    // 64 KiB is far more than any desktop publishes.
    constexpr std::uint32_t longWords = 16384;
    const auto property =
        connection.wait(xcb_get_property_reply, xcb_get_property(c, 0, owner->owner, settings, settings, 0, longWords));
    // A missing property comes back as a reply with format 0, so this covers it too.
    if (!property || property->format != 8) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(property.get()));
    return findInteger(ByteView(bytes, static_cast<std::size_t>(xcb_get_property_value_length(property.get()))), name);
}

}  // namespace amberglade::desktop
