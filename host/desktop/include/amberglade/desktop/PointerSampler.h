#pragma once

#include "amberglade/desktop/PointerShape.h"
#include "amberglade/protocol/DisplayGeometry.h"

#include <memory>
#include <optional>

namespace amberglade::desktop {

// Reads where the pointer is and what it looks like, for the pointer feed to sample. Used on one
// queue at a time; never throws: what cannot be read is absent.
class PointerSampler {
public:
    virtual ~PointerSampler() = default;

    // Global coordinates start at the main display's top left, which a change of the display
    // layout moves; positions are counted from where it was at the last refresh.
    virtual void refreshLayout() = 0;
    // In global coordinates. Absent when the pointer cannot be seen.
    virtual std::optional<Point> position() = 0;
    virtual std::optional<PointerShape> shape() = 0;
};

// The pointer of the host's X display, read over the process's shared connection.
std::unique_ptr<PointerSampler> makeX11PointerSampler();

}  // namespace amberglade::desktop
