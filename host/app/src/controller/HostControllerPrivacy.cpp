#include "amberglade/app/HostController.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"

namespace amberglade::app {

void HostController::lowerCurtain() {
    mainQueue_.assertCurrent();
    auto excluded = services_.curtain->lower(viewerName_);
    if (server_) {
        // The covering stays invisible until the Viewer's captures leave it out, so the Viewer never
        // sees it.
        server_->setExcludedWindowIDs(std::move(excluded), [weak = weak_from_this(), &queue = mainQueue_] {
            queue.async([weak] {
                if (const auto self = weak.lock()) self->services_.curtain->reveal();
            });
        });
    }
    Log::security().info("Blacked out this computer's screens for the Viewer");
    applySound(muteRequested_ || services_.curtain->isDown());
}

void HostController::liftCurtain() {
    mainQueue_.assertCurrent();
    services_.inputBlock->stop();
    if (!services_.curtain->isDown()) return;
    services_.curtain->lift();
    if (server_) server_->setExcludedWindowIDs({}, [] {});
    Log::security().info("Lifted the black windows");
    applySound(muteRequested_);
}

// Whatever the server's own deadlines did, once the last Viewer has been gone this long the
// screens, the input and the sound belong to the people at the computer again.
void HostController::curtainBackstopFired() {
    if (viewerName_) return;
    liftCurtain();
    muteRequested_ = false;
    applySound(services_.curtain->isDown());
}

void HostController::applySound(bool silent) {
    services_.speakers->setSilenced(silent);
    if (silent) {
        services_.speakers->silence();
    } else {
        services_.speakers->restore();
    }
}

}  // namespace amberglade::app
