#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace amberglade::desktop {

// The variable through which the login item tells the host how it was started.
inline constexpr const char* launchedAtLoginVariable = "AMBERGLADE_LAUNCHED_AT_LOGIN";

// The Exec value, escaped for the file, that starts `program` with the login marker set; nullopt when
// the path cannot be written in a desktop entry (relative, a control character, not UTF-8).
std::optional<std::string> autostartExec(const std::filesystem::path& program);

// The whole desktop entry around that Exec value.
std::string autostartEntry(std::string_view exec);

// What status() reads from an entry on disk.
struct AutostartSettings {
    std::optional<std::string> exec;  // as written in the file, escapes and all
    bool switchedOff = false;         // Hidden=true or X-GNOME-Autostart-enabled=false
};
AutostartSettings readAutostartSettings(std::string_view entry);

}  // namespace amberglade::desktop
