#pragma once

#include "amberglade/desktop/OnScreenWindows.h"
#include "amberglade/protocol/DisplayGeometry.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Where a key chord played on the host drew the user's attention: the host reads the on-screen
// window list before and after the chord and compares the two.
namespace amberglade::session::ShortcutFocus {

// One window of the on-screen list.
using Window = desktop::OnScreenWindow;

// Owners whose windows are part of the desktop's furniture rather than something a chord opened.
inline const std::set<std::string> ignoredOwners = {"Window Server", "Dock", "Control Center", "SystemUIServer",
                                                    "Notification Center"};

// What the host remembers of the list before a chord.
struct Snapshot {
    std::set<std::uint32_t> ids;
    // The first ordinary window of the list, the one in front.
    std::optional<std::uint32_t> frontmost;

    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const std::vector<Window>& windows);

// The global point a chord drew attention to: the centre of the largest floating window that
// appeared since `before` (of sensible size, not the host's own and not the desktop's furniture),
// else the centre of the frontmost ordinary window if it changed. Absent when neither applies.
std::optional<Point> focusPoint(const std::set<std::uint32_t>& before, std::optional<std::uint32_t> frontmost,
                                const std::vector<Window>& windows, std::int32_t ownPID);

std::int32_t ownProcessID();

}  // namespace amberglade::session::ShortcutFocus
