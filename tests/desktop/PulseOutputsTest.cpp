#include "Eventually.h"
#include "HelperMissing.h"
#include "PrivatePulseAudio.h"

#include "amberglade/desktop/SoundOutputs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace amberglade::desktop {

namespace {

using namespace std::chrono_literals;

class PulseOutputsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        pulse = testing::PrivatePulseAudio::start(whyNot);
        if (!pulse) HELPER_MISSING() << "No private PulseAudio: " << whyNot;
        outputs = makePulseOutputs();
        outputs->observeDefaultOutput([this] { ++defaultOutputNews; });
    }
    void TearDown() override {
        // The outputs go first: they must never go looking for the machine's own sound server.
        outputs.reset();
        restarted.reset();
        pulse.reset();
    }

    std::unique_ptr<testing::PrivatePulseAudio> pulse;
    std::unique_ptr<testing::PrivatePulseAudio> restarted;
    std::shared_ptr<SoundOutputs> outputs;
    std::atomic<int> defaultOutputNews{0};
};

TEST_F(PulseOutputsTest, ReadsAndSetsTheSinksOwnMuteSwitches) {
    EXPECT_EQ(outputs->defaultOutputUID(), "first");
    EXPECT_EQ(outputs->muteState("first"), MuteState::notMuted);

    ASSERT_TRUE(outputs->setMuted(true, "first"));
    EXPECT_EQ(pulse->sinkMuted("first"), true);
    EXPECT_EQ(pulse->sinkMuted("second"), false);
    EXPECT_EQ(outputs->muteState("first"), MuteState::muted);

    ASSERT_TRUE(pulse->control({"set-sink-mute", "first", "0"}));
    EXPECT_EQ(outputs->muteState("first"), MuteState::notMuted);

    EXPECT_EQ(outputs->muteState("unplugged"), MuteState::noSuchOutput);
    EXPECT_FALSE(outputs->setMuted(true, "unplugged"));
}

TEST_F(PulseOutputsTest, TellsOfANewDefaultOutput) {
    ASSERT_TRUE(testing::eventually([&] { return defaultOutputNews > 0; }, 5s)) << "news of the first connection";
    const int before = defaultOutputNews;
    ASSERT_TRUE(pulse->control({"set-default-sink", "second"}));
    EXPECT_TRUE(testing::eventually([&] { return defaultOutputNews > before; }, 5s));
    EXPECT_EQ(outputs->defaultOutputUID(), "second");
}

TEST_F(PulseOutputsTest, AGoneServerIsUnreachableWithinTheBoundAndOneThatComesBackIsUsedAgain) {
    ASSERT_EQ(outputs->muteState("first"), MuteState::notMuted);
    pulse->kill();

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::eventually([&] { return outputs->muteState("first") == MuteState::serverUnreachable; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
    EXPECT_EQ(outputs->defaultOutputUID(), std::nullopt);
    EXPECT_FALSE(outputs->setMuted(true, "first"));

    // A new server in the old one's place, as after a restart.
    const int before = defaultOutputNews;
    std::string whyNot;
    restarted = testing::PrivatePulseAudio::start(whyNot);
    ASSERT_TRUE(restarted) << whyNot;
    EXPECT_TRUE(testing::eventually([&] { return defaultOutputNews > before; }, 10s));
    EXPECT_TRUE(outputs->setMuted(true, "second"));
    EXPECT_EQ(restarted->sinkMuted("second"), true);
}

}  // namespace

}  // namespace amberglade::desktop
