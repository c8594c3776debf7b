#pragma once

#include "amberglade/desktop/ScreenLock.h"

#include <atomic>

namespace amberglade::testing {

// Counts the locks asked for, in place of locking this computer's screen.
class CountingScreenLock final : public desktop::ScreenLock {
public:
    void lock() override { ++locks; }
    std::atomic<int> locks{0};
};

}  // namespace amberglade::testing
