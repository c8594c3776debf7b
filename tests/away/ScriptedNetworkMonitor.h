#pragma once

// The machine's network as a test scripts it, in place of the kernel's account. The test keeps a
// `ScriptedNetwork` and hands the code either `maker()`, for code that makes its monitors on a
// queue of its own (a mailbox line, the dialer), or `monitor()`, one monitor without a queue (what
// a test hands an away link itself). The monitor made last is the current one, and readings go to
// it alone. Monitors keep their contract: only the first `start` counts, and once cancelled or
// destroyed a monitor reports nothing more.
//
// Threads: any, except that `settle` waits on the current monitor's queue and so must not be called
// there. A monitor made for a queue gets its readings on that queue; one made without, on the thread
// that calls `report`. Copies of a `ScriptedNetwork` are the same network; the monitors it made may
// outlive it.
#include "amberglade/away/NetworkMonitor.h"

#include <cstddef>
#include <memory>

namespace amberglade::testing {

class ScriptedNetwork {
public:
    ScriptedNetwork();

    away::MakeNetworkMonitor maker() const;
    std::unique_ptr<away::NetworkMonitor> monitor() const;
    // Monitors that never report, for code that must follow some network while the test gives it none.
    static away::MakeNetworkMonitor silent();

    // Hands `path` to the current monitor's handler: queued onto its queue (the handler is read
    // there, so a start queued before counts and a cancel queued before stops it), or at once on
    // this thread. False when there is no current monitor or it is cancelled: nothing follows.
    bool report(away::NetworkPath path) const;
    // Returns once the current monitor's queue has run what was handed to it before, timer ticks
    // included; false when the current monitor has no queue or there is none.
    bool settle() const;

    std::size_t monitorsMade() const;
    // Whether the current monitor was cancelled (or destroyed); false when there is none.
    bool isCancelled() const;

private:
    struct Watch;
    struct Shared;
    class Monitor;

    std::unique_ptr<away::NetworkMonitor> add(SerialQueue* queue) const;

    std::shared_ptr<Shared> shared_;
};

}  // namespace amberglade::testing
