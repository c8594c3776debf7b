/*
 * Finds the point on screen that a key chord drew attention to, by comparing the windows before it
 * with those after. snapshot() keeps the ids and the front window of layer 0; focusPoint() prefers
 * the largest new window on a higher layer and otherwise accepts a change of front window. Window
 * lists must run from front to back.
 */
#include "amberglade/session/ShortcutFocus.h"

#include <unistd.h>

#include <algorithm>

namespace amberglade::session::ShortcutFocus {
namespace {

// Anything smaller is a sliver (a shadow, a drag handle, a status dot), not a window to look at.
constexpr double minimumWidth = 80;
constexpr double minimumHeight = 30;

// Bounds at 100, 50 sized 400 by 200 give 300, 150.
Point centre(const Rect& bounds) {
    const Rect standard = bounds.standardized();
    return Point{standard.x + standard.width / 2, standard.y + standard.height / 2};
}

double area(const Rect& bounds) {
    const Rect standard = bounds.standardized();
    return standard.width * standard.height;
}

// The size limits are inclusive and both must hold: 80 by 30 counts, 79 by 300 does not.
bool isOpenedByChord(const Window& window, const std::set<std::uint32_t>& before, std::int32_t ownPID) {
    const Rect size = window.bounds.standardized();
    return !before.contains(window.id) && window.layer > 0 && window.pid != ownPID &&
           !ignoredOwners.contains(window.owner) && size.width >= minimumWidth && size.height >= minimumHeight;
}

const Window* firstOrdinaryWindow(const std::vector<Window>& windows) {
    const auto found =
        std::find_if(windows.begin(), windows.end(), [](const Window& window) { return window.layer == 0; });
    return found != windows.end() ? &*found : nullptr;
}

}  // namespace

Snapshot snapshot(const std::vector<Window>& windows) {
    Snapshot result;
    for (const Window& window : windows) result.ids.insert(window.id);
    if (const Window* front = firstOrdinaryWindow(windows)) result.frontmost = front->id;
    return result;
}

std::optional<Point> focusPoint(const std::set<std::uint32_t>& before, std::optional<std::uint32_t> frontmost,
                                const std::vector<Window>& windows, std::int32_t ownPID) {
    const Window* largest = nullptr;
    for (const Window& window : windows) {
        if (!isOpenedByChord(window, before, ownPID)) continue;
        // Strictly larger only, so the window nearer the front wins a tie.
        if (largest == nullptr || area(window.bounds) > area(largest->bounds)) largest = &window;
    }
    if (largest != nullptr) return centre(largest->bounds);

    const Window* front = firstOrdinaryWindow(windows);
    // An empty frontmost equals no id, so if no ordinary window was there before, one that is
    // there now counts as a change.
    if (front == nullptr || front->id == frontmost) return std::nullopt;
    return centre(front->bounds);
}

std::int32_t ownProcessID() { return static_cast<std::int32_t>(::getpid()); }

}  // namespace amberglade::session::ShortcutFocus
