#pragma once

#include "amberglade/video/encoder/VideoEncoder.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace amberglade::testing {

// Collects the encoder's completions with the thread each ran on.
class Completions {
public:
    struct Entry {
        std::optional<EncodedFrame> frame;
        std::thread::id thread;
    };

    VideoEncoder::Completion completion() {
        return [this](std::optional<EncodedFrame> frame) {
            std::lock_guard lock(mutex_);
            entries_.push_back({std::move(frame), std::this_thread::get_id()});
            changed_.notify_all();
        };
    }

    // False when fewer than `count` completions came within a minute.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return entries_.size() >= count; });
    }

    std::vector<Entry> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

}  // namespace amberglade::testing
