#pragma once

#include "amberglade/away/NetworkPath.h"
#include "amberglade/core/Clock.h"
#include "amberglade/core/SerialQueue.h"

#include <chrono>
#include <functional>
#include <memory>

namespace amberglade::away {

// Follows the machine's links, addresses and routes and reports the `NetworkPath` they make up: once
// at start, then whenever the path differs from the one reported last, read `quietPeriod` after the
// last change announced (on the queue's clock). A flood of announcements therefore costs one reading
// per quiet period, and changes that leave the path as it was report nothing.
//
// Works on the owner's queue, which must be one a runtime serves. The handler runs on that queue
// and must not throw. The monitor may be destroyed on any thread; it keeps its own handle on the
// queue, and destruction stops it as `cancel` does.
class NetworkMonitor {
public:
    using Handler = std::function<void(const NetworkPath&)>;

    static constexpr Duration quietPeriod = std::chrono::milliseconds(300);

    virtual ~NetworkMonitor() = default;

    // Any thread; the work happens on the queue. Only the first call counts: a cancelled monitor
    // stays cancelled.
    virtual void start(Handler handler) = 0;
    // Any thread. On the queue, no report follows; elsewhere one already under way may still arrive.
    virtual void cancel() = 0;
};

// The kernel's own account, read through rtnetlink.
std::unique_ptr<NetworkMonitor> makeNetworkMonitor(SerialQueue& queue);

// How the users of a monitor get theirs, so tests can hand in networks of their own.
using MakeNetworkMonitor = std::function<std::unique_ptr<NetworkMonitor>(SerialQueue& queue)>;

}  // namespace amberglade::away
