#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace amberglade::desktop {

// A few blocks of frame memory that go back to the pool when the last frame using them is gone,
// so that grabbing does not map and fault in megabytes for every frame. At most `capacity` blocks
// exist at once, which bounds the frames in flight. Blocks handed out may outlive the pool.
template <class Block>
class FramePool {
public:
    FramePool(std::size_t capacity, std::function<std::unique_ptr<Block>()> make)
        : shared_(std::make_shared<Shared>()), capacity_(capacity), make_(std::move(make)) {}

    // A block not in use; null when all `capacity` blocks are out. Throws what `make` throws.
    std::shared_ptr<Block> take() {
        std::unique_ptr<Block> block;
        {
            const std::lock_guard lock(shared_->mutex);
            if (!shared_->idle.empty()) {
                block = std::move(shared_->idle.back());
                shared_->idle.pop_back();
            } else if (made_ == capacity_) {
                return nullptr;
            }
        }
        if (!block) {
            block = make_();
            ++made_;
        }
        return std::shared_ptr<Block>(block.release(), [weak = std::weak_ptr<Shared>(shared_)](Block* returned) {
            std::unique_ptr<Block> owned(returned);
            if (const auto shared = weak.lock()) {
                const std::lock_guard lock(shared->mutex);
                shared->idle.push_back(std::move(owned));
            }
        });
    }

private:
    // What returning blocks reach, from whichever thread drops the last frame.
    struct Shared {
        std::mutex mutex;
        std::vector<std::unique_ptr<Block>> idle;
    };

    std::shared_ptr<Shared> shared_;
    std::size_t capacity_;
    std::size_t made_ = 0;  // touched by the taking thread only
    std::function<std::unique_ptr<Block>()> make_;
};

}  // namespace amberglade::desktop
