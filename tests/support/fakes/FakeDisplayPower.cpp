#include "FakeDisplayPower.h"

namespace amberglade::testing {

using namespace amberglade::desktop;

namespace {

class HoldCounter final : public DisplayPower::Assertion {
public:
    explicit HoldCounter(std::shared_ptr<std::atomic<int>> held) : held_(std::move(held)) { ++*held_; }
    ~HoldCounter() override { --*held_; }

private:
    std::shared_ptr<std::atomic<int>> held_;
};

}  // namespace

void FakeDisplayPower::declareUserActivity(const std::string&) { ++activity_; }

std::unique_ptr<DisplayPower::Assertion> FakeDisplayPower::preventDisplaySleep(const std::string&) {
    ++taken_;
    return std::make_unique<HoldCounter>(held_);
}

}  // namespace amberglade::testing
