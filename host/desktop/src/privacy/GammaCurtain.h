#pragma once

#include "amberglade/desktop/PrivacyCurtain.h"
#include "privacy/CurtainRecord.h"
#include "x11/X11Connection.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace amberglade::desktop {

// The curtain on gamma ramps (see `makeGammaCurtain`). `lower`, `lift`, `isDown` and
// `uncoveredScreens` are called on the GUI thread. The half-second check of the ramps runs on a
// thread of the curtain's own while it is down: this library has no event loop of its own and the
// GUI thread's is Qt's, and a blocked GUI thread must not stop the curtain from undoing a night
// light. That thread and the GUI thread use the X connection and the ramps held only under `mutex_`,
// so their requests never interleave.
class GammaCurtain final : public PrivacyCurtain {
public:
    // What becomes of a write of ramps to the CRTC made by `lower` or `lift`: as asked, refused by
    // the X server, or taken and dropped (the server answers yes and keeps nothing, as plain Xvfb).
    // Tests use it: no X server they can start does either for one CRTC and not another.
    enum class Write { asAsked, refused, dropped };
    using WriteFault = std::function<Write(std::uint32_t crtc)>;

    explicit GammaCurtain(WriteFault writeFault = {}) : writeFault_(std::move(writeFault)) {}
    // Lifts the curtain, and tries once more the ramps owed.
    ~GammaCurtain() override;
    GammaCurtain(const GammaCurtain&) = delete;
    GammaCurtain& operator=(const GammaCurtain&) = delete;

    std::set<std::uint32_t> lower(const std::optional<std::string>& viewerName) override;
    void reveal() override {}
    void lift() override;
    bool isDown() const override;
    std::vector<UncoveredScreen> uncoveredScreens() const override;

private:
    // Under `mutex_`: a connection that negotiated RandR, opened again after the old one broke;
    // none, with the reason in `whyNot`, when there is no such X server.
    xcb_connection_t* connectionLocked(std::string& whyNot);
    bool writeRampsLocked(xcb_connection_t* connection, std::uint32_t crtc, const GammaRamps& ramps);
    // Tries to put back the ramps in `owed`; those the X server did not take go to `unrestored_`.
    void putBackLocked(xcb_connection_t* connection, const SavedRamps& owed);
    void startCheckingLocked();
    void stopChecking();
    void checkRamps();
    // Re-zeroes ramps another program wrote and keeps theirs for the lift; drops everything when
    // the record is gone, since then the guard has put the ramps back already.
    void zeroForeignRampsLocked();

    const WriteFault writeFault_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::shared_ptr<X11Connection> connection_;
    // The CRTCs blacked out for the Viewer, with the ramps to put back.
    SavedRamps saved_;
    // Ramps a lift or a vanished screen could not put back yet; the record keeps them too.
    SavedRamps unrestored_;
    std::vector<UncoveredScreen> uncovered_;
    std::thread checker_;
};

}  // namespace amberglade::desktop
