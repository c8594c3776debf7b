#include "AutostartEntry.h"

#include <fmt/format.h>

#include <algorithm>

namespace amberglade::desktop {
namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t point = lead;
        if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            point = lead & 0x07;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            point = lead & 0x0f;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            point = lead & 0x1f;
        } else if (lead >= 0x80) {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            point = (point << 6) | (next & 0x3f);
        }
        const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
        if (overlong || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

// Two layers, innermost first: the Exec key's quoting (a backslash before " ` $ and \ inside
// double quotes, and %% for a literal percent sign, which launchers expand anywhere in the line),
// then the string value's own escaping, which doubles every backslash again.
std::string quotedForExec(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (const char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> autostartExec(const std::filesystem::path& program) {
    const std::string& text = program.native();
    if (!program.is_absolute() || std::any_of(text.begin(), text.end(), [](char c) { return isControl(c); }) ||
        !isValidUtf8(text))
        return std::nullopt;
    return fmt::format("env {}=1 {}", launchedAtLoginVariable, quotedForExec(text));
}

std::string autostartEntry(std::string_view exec) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Amberglade Host\n"
        "Exec={}\n"
        "Icon=amberglade-host\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec);
}

AutostartSettings readAutostartSettings(std::string_view entry) {
    AutostartSettings settings;
    bool inMainGroup = false;
    while (!entry.empty()) {
        const auto end = entry.find('\n');
        const std::string_view line = trimmed(entry.substr(0, end));
        entry = end == std::string_view::npos ? std::string_view() : entry.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string_view::npos) continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (key == "Exec") settings.exec = std::string(value);
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            settings.switchedOff = true;
    }
    return settings;
}

}  // namespace amberglade::desktop
