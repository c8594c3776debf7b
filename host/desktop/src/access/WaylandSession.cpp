#include "amberglade/desktop/DesktopAccess.h"

#include <cstdlib>
#include <string_view>

namespace amberglade::desktop {
namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

bool isWaylandSession() {
    // The session type is logind's own word; WAYLAND_DISPLAY alone can linger from a nested compositor.
    const std::string_view sessionType = environment("XDG_SESSION_TYPE");
    if (!sessionType.empty()) return sessionType == "wayland";
    return !environment("WAYLAND_DISPLAY").empty();
}

}  // namespace amberglade::desktop
