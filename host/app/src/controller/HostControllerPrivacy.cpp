#include "amberglade/app/HostController.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"

#include <utility>

namespace amberglade::app {
namespace {

std::string screenPhrase(const desktop::UncoveredScreen& screen) {
    return screen.name.empty() ? "this computer's screens" : "the screen " + screen.name;
}

}  // namespace

void HostController::lowerCurtain() {
    mainQueue_.assertCurrent();
    auto excluded = services_.curtain->lower(viewerName_);
    curtainDown_ = true;
    if (server_) {
        // The covering stays invisible until the Viewer's captures leave it out, so the Viewer never
        // sees it.
        server_->setExcludedWindowIDs(std::move(excluded), [weak = weak_from_this(), &queue = mainQueue_] {
            queue.async([weak] {
                if (const auto self = weak.lock()) self->services_.curtain->reveal();
            });
        });
    }
    const auto uncovered = services_.curtain->uncoveredScreens();
    if (uncovered.empty()) {
        Log::security().info("Blacked out this computer's screens for the Viewer");
        showPrivacyProblem(std::nullopt);
    } else {
        // The input block and the silence still serve the Viewer; the people here must know what
        // they can see.
        std::string names;
        std::string reasons;
        for (const auto& screen : uncovered) {
            names += (names.empty() ? "" : ", ") + screenPhrase(screen);
            reasons += (reasons.empty() ? "" : "; ") + screenPhrase(screen) + ": " + screen.reason;
        }
        Log::security().error("Couldn't black out {} for the Viewer", names);
        showPrivacyProblem("Privacy Mode couldn't black out " + reasons + ".");
    }
    applySound(muteRequested_ || curtainDown_);
}

void HostController::liftCurtain() {
    mainQueue_.assertCurrent();
    services_.inputBlock->stop();
    const bool wasDown = services_.curtain->isDown();
    // Also while it is up: a screen an earlier lift could not give back is tried again.
    services_.curtain->lift();
    if (wasDown) {
        if (server_) server_->setExcludedWindowIDs({}, [] {});
        Log::security().info("Gave the screens their gamma ramps back");
    }
    if (std::exchange(curtainDown_, false)) showPrivacyProblem(std::nullopt);
    // Whatever became of the curtain meanwhile, privacy off gives the sound back.
    applySound(muteRequested_);
}

void HostController::privacyPutBack() {
    mainQueue_.assertCurrent();
    // The screens, the input and the sound are already back; taking them again now would surprise
    // the people here, who may be using them. The Viewer can turn Privacy Mode on again.
    Log::security().error(
        "The privacy guard took the host for hung and put back the screens, input and sound; "
        "Privacy Mode is off");
    muteRequested_ = false;
    liftCurtain();
    showPrivacyProblem(
        "Amberglade Host stopped responding, so Privacy Mode was turned off: the screens, keyboard, mouse and sound "
        "are back.");
}

// Whatever the server's own deadlines did, once the last Viewer has been gone this long the
// screens, the input and the sound belong to the people at the computer again.
void HostController::curtainBackstopFired() {
    if (viewerName_) return;
    liftCurtain();
    muteRequested_ = false;
    applySound(curtainDown_);
}

void HostController::applySound(bool silent) {
    services_.speakers->setSilenced(silent);
    if (silent) {
        services_.speakers->silence();
    } else {
        services_.speakers->restore();
    }
}

// Only Privacy Mode's own text is taken down: a newer problem of another kind stays shown.
void HostController::showPrivacyProblem(std::optional<std::string> text) {
    if (text || problem_ == privacyProblem_) assign(problem_, text);
    privacyProblem_ = std::move(text);
}

}  // namespace amberglade::app
