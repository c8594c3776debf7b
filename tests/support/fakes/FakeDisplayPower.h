#pragma once

#include "amberglade/desktop/DisplayPower.h"

#include <atomic>
#include <memory>
#include <string>

namespace amberglade::testing {

// Counts what a session asked of the display's power and how many holds are still taken.
class FakeDisplayPower final : public desktop::DisplayPower::Platform {
public:
    void declareUserActivity(const std::string& reason) override;
    std::unique_ptr<desktop::DisplayPower::Assertion> preventDisplaySleep(const std::string& reason) override;

    int activity() const { return activity_; }
    int holdsTaken() const { return taken_; }
    int holdsHeld() const { return held_->load(); }

private:
    std::atomic<int> activity_{0};
    std::atomic<int> taken_{0};
    std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace amberglade::testing
