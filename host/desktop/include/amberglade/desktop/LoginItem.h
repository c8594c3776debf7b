#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

namespace amberglade::desktop {

struct LoginItemError : std::exception {
    explicit LoginItemError(std::string text) : description(std::move(text)) {}
    const char* what() const noexcept override { return description.c_str(); }

    std::string description;  // the system's own words (strerror), or why the program cannot be named
};

// Whether the host opens when the user logs in, as an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/amberglade-host.desktop). Main thread only.
class LoginItem {
public:
    // This system never asks the user to approve a login item, so there is no state for it.
    enum class Status { notRegistered, enabled };

    virtual ~LoginItem() = default;
    // Enabled when the entry exists, starts this program, and the user has not switched it off
    // (Hidden=true or X-GNOME-Autostart-enabled=false, as session settings write it).
    virtual Status status() const = 0;
    // Writes the entry atomically, or removes it; removing a missing entry is no error.
    // Throws LoginItemError when the file system refuses, or when the program's path cannot be
    // written in an entry (not absolute, a control character, not UTF-8).
    virtual void setEnabled(bool enabled) = 0;
};

// The entry starts `program` (an absolute path) with AMBERGLADE_LAUNCHED_AT_LOGIN=1 in its
// environment. The folder is read from the environment at each call.
std::unique_ptr<LoginItem> makeAutostartLoginItem(std::filesystem::path program);

// True when this process was started by the login item (AMBERGLADE_LAUNCHED_AT_LOGIN is "1").
// Unsets the variable either way so that programs the host starts don't inherit it. Call it once,
// early in main, before other threads could read the environment.
bool wasLaunchedAsLoginItem();

}  // namespace amberglade::desktop
