#pragma once

#include "amberglade/desktop/PrivacyCurtain.h"
#include "privacy/CurtainRecord.h"
#include "x11/X11Connection.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace amberglade::desktop {

// The curtain on gamma ramps (see `makeGammaCurtain`). `lower`, `lift` and `isDown` are called on
// the GUI thread. The half-second check of the ramps runs on a thread of the curtain's own while it
// is down: this library has no event loop of its own and the GUI thread's is Qt's, and a blocked
// GUI thread must not stop the curtain from undoing a night light. That thread and the GUI thread
// use the X connection and `saved_` only under `mutex_`, so their requests never interleave.
class GammaCurtain final : public PrivacyCurtain {
public:
    GammaCurtain() = default;
    // Lifts the curtain when it is still down.
    ~GammaCurtain() override;
    GammaCurtain(const GammaCurtain&) = delete;
    GammaCurtain& operator=(const GammaCurtain&) = delete;

    std::set<std::uint32_t> lower(const std::optional<std::string>& viewerName) override;
    void reveal() override {}
    void lift() override;
    bool isDown() const override;

private:
    // Under `mutex_`: a connection that negotiated RandR, opened again after the old one broke.
    xcb_connection_t* connectionLocked();
    void startCheckingLocked();
    void stopChecking();
    void checkRamps();
    // Re-zeroes ramps another program wrote and keeps theirs for the lift; drops everything when
    // the record is gone, since then the guard has put the ramps back already.
    void zeroForeignRampsLocked();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::shared_ptr<X11Connection> connection_;
    SavedRamps saved_;
    std::thread checker_;
};

}  // namespace amberglade::desktop
