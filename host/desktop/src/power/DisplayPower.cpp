#include "amberglade/desktop/DisplayPower.h"

namespace amberglade::desktop {

DisplayPower::DisplayPower(std::string reason, std::shared_ptr<Platform> platform)
    : reason_(std::move(reason)), platform_(std::move(platform)) {}

void DisplayPower::keepDisplayAwake() {
    platform_->declareUserActivity(reason_);
    if (assertion_) return;
    assertion_ = platform_->preventDisplaySleep(reason_);
}

}  // namespace amberglade::desktop
