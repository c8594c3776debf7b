#include "amberglade/desktop/DisplayPower.h"

#include "amberglade/core/Log.h"

#include <system_error>

namespace amberglade::desktop {

struct DisplayPower::Hold {
    std::unique_ptr<Assertion> assertion;
};

DisplayPower::DisplayPower(std::string reason, std::shared_ptr<Platform> platform)
    : reason_(std::move(reason)), platform_(std::move(platform)), hold_(std::make_shared<Hold>()) {}

DisplayPower::~DisplayPower() { release(); }

void DisplayPower::keepDisplayAwake() {
    post([platform = platform_, hold = hold_, reason = reason_] {
        platform->declareUserActivity(reason);
        if (!hold->assertion) hold->assertion = platform->preventDisplaySleep(reason);
    });
}

void DisplayPower::release() {
    // Letting go closes an X connection and a descriptor: quick, but behind a hold still being taken.
    post([hold = hold_] { hold->assertion.reset(); });
}

void DisplayPower::post(std::function<void()> job) {
    try {
        worker_.post(std::move(job));
    } catch (const std::system_error& error) {
        Log::connection().error("Couldn't keep the display awake: {}", error.what());
    }
}

}  // namespace amberglade::desktop
