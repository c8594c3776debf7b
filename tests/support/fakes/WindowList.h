#pragma once

#include "amberglade/desktop/OnScreenWindows.h"

#include <mutex>
#include <vector>

namespace amberglade::testing {

// The windows on the host's screen as the test arranges them. Any thread.
class WindowList {
public:
    void set(std::vector<desktop::OnScreenWindow> windows) {
        std::lock_guard lock(mutex_);
        windows_ = std::move(windows);
    }
    std::vector<desktop::OnScreenWindow> get() const {
        std::lock_guard lock(mutex_);
        return windows_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<desktop::OnScreenWindow> windows_;
};

}  // namespace amberglade::testing
