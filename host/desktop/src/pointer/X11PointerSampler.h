#pragma once

#include "amberglade/desktop/PointerSampler.h"
#include "amberglade/protocol/DisplayGeometry.h"
#include "x11/X11Connection.h"

#include <memory>
#include <optional>
#include <string_view>

namespace amberglade::desktop {

// Reads the pointer of the host's X display over the process's shared connection (only requests
// with replies), connecting again after the server went away. Without an X server it reads
// nothing; without XFIXES 2 it reads positions but no shapes.
class X11PointerSampler final : public PointerSampler {
public:
    // Global coordinates start at the main monitor's top left, which a change of the monitor
    // layout moves; positions are counted from where it was at the last refresh.
    void refreshLayout() override;
    // Absent when the pointer is on another screen of the server or there is no server.
    std::optional<Point> position() override;
    std::optional<PointerShape> shape() override;

private:
    std::shared_ptr<X11Connection> connection();

    std::shared_ptr<X11Connection> connection_;
    bool hasCursorImages_ = false;
    Point origin_;
};

// Whether an X cursor name (as the cursor theme names it) is one of the text pointers.
bool isTextCursorName(std::string_view name);

}  // namespace amberglade::desktop
