#pragma once

#include "amberglade/desktop/DisplayPower.h"
#include "amberglade/desktop/InputDevice.h"
#include "amberglade/desktop/ScreenLock.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/session/ShortcutFocus.h"
#include "amberglade/session/StreamControl.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace amberglade::session {

// What the server and its sessions reach of the computer, gathered in one place so tests can
// hand in fakes for each.
struct SessionServices {
    // Where a session's injected input lands.
    std::function<std::shared_ptr<desktop::InputDevice>()> makeInputDevice;
    // Whether this process may post input at all.
    std::function<bool()> mayPostEvents;
    std::shared_ptr<desktop::DisplayPower::Platform> displayPower;
    std::function<std::vector<WakeTarget>()> wakeTargets;
    std::function<std::optional<std::filesystem::path>()> downloadsFolder;
    StreamControl::Factory makeStreamControl;
    std::shared_ptr<desktop::ScreenLock> screenLock;
    // The windows on screen, front to back, for following a shortcut to what it opened.
    std::function<std::vector<ShortcutFocus::Window>()> onScreenWindows;

    // The host's own: XTest on the X display, the X screen saver and logind, the interface list,
    // the user's Downloads folder, logind's session lock, the X window tree.
    static SessionServices system();
};

}  // namespace amberglade::session
