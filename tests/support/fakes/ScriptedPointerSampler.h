#pragma once

#include "amberglade/desktop/PointerSampler.h"

#include <memory>
#include <optional>
#include <utility>

namespace amberglade::testing {

// What the pointer does, as the test sets it, and how often it was asked. The sampler's reader reads
// and counts on its own queue; the test looks between runs of that queue.
struct ScriptedPointer {
    std::optional<Point> position;
    std::optional<desktop::PointerShape> shape;
    int positionReads = 0;
    int layoutRefreshes = 0;
};

// A pointer sampler that answers what the shared `ScriptedPointer` holds.
class ScriptedPointerSampler final : public desktop::PointerSampler {
public:
    explicit ScriptedPointerSampler(std::shared_ptr<ScriptedPointer> pointer) : pointer_(std::move(pointer)) {}
    void refreshLayout() override { ++pointer_->layoutRefreshes; }
    std::optional<Point> position() override {
        ++pointer_->positionReads;
        return pointer_->position;
    }
    std::optional<desktop::PointerShape> shape() override { return pointer_->shape; }

private:
    std::shared_ptr<ScriptedPointer> pointer_;
};

}  // namespace amberglade::testing
