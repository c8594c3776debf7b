/*
 * Runs the speakers against a private PulseAudio server and asks that server itself which of its
 * sinks are muted. The runtime has no threads, so what the sound server's news puts on the main
 * queue runs when settles() drives it on the test's own thread. The list of muted outputs in the
 * settings is compared alongside, since it has to outlive a server that dies while its sink is
 * muted.
 */
#include "Eventually.h"
#include "HelperMissing.h"
#include "PrivatePulseAudio.h"
#include "TemporaryFolder.h"

#include "amberglade/app/MacSpeakers.h"

#include <gtest/gtest.h>

#include <chrono>

namespace amberglade::app {

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class MacSpeakersPulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        pulse = testing::PrivatePulseAudio::start(whyNot);
        if (!pulse) HELPER_MISSING() << "No private PulseAudio: " << whyNot;
        settings = std::make_shared<Settings>(folder / "settings.json");
        speakers = makeMacSpeakers(desktop::makePulseOutputs(), settings, mainQueue);
    }
    void TearDown() override {
        // The outputs go first: they must never go looking for the machine's own sound server.
        speakers.reset();
        restarted.reset();
        pulse.reset();
    }

    // Runs the GUI thread's work, where news of the default output lands, until `done` holds.
    bool settles(const std::function<bool()>& done) {
        return testing::eventually(
            [&] {
                runtime.runUntilIdle();
                return done();
            },
            10s);
    }
    std::optional<Strings> record() const { return settings->stringList("mutedOutputs"); }

    testing::TemporaryFolder folder;
    Runtime runtime{Runtime::Options{.threads = 0}};
    SerialQueue mainQueue{"main", runtime};
    std::unique_ptr<testing::PrivatePulseAudio> pulse;
    // A second server beside the killed one, so that the speakers meet a successor without being
    // rebuilt themselves.
    std::unique_ptr<testing::PrivatePulseAudio> restarted;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Speakers> speakers;
};

TEST_F(MacSpeakersPulseTest, SilenceFollowsTheDefaultOutputAndRestoreGivesBackBoth) {
    speakers->setSilenced(true);
    speakers->silence();
    EXPECT_EQ(pulse->sinkMuted("first"), true);
    EXPECT_EQ(pulse->sinkMuted("second"), false);

    // The switch reaches the speakers as news from the server, so the second mute has to be waited
    // for, unlike the first, which is done when silence() returns.
    ASSERT_TRUE(pulse->control({"set-default-sink", "second"}));
    EXPECT_TRUE(settles([&] { return pulse->sinkMuted("second") == true; }));
    EXPECT_EQ(record(), (Strings{"first", "second"}));

    speakers->setSilenced(false);
    speakers->restore();
    EXPECT_EQ(pulse->sinkMuted("first"), false);
    EXPECT_EQ(pulse->sinkMuted("second"), false);
    EXPECT_EQ(record(), std::nullopt);
}

TEST_F(MacSpeakersPulseTest, AServerThatIsGoneKeepsTheRecordAndItsSuccessorGetsTheSoundBack) {
    speakers->setSilenced(true);
    speakers->silence();
    ASSERT_EQ(record(), (Strings{"first"}));
    // With the server gone before restore(), the unmute can't be carried out, and the record is
    // all that still says "first" needs it.
    pulse->kill();

    speakers->setSilenced(false);
    speakers->restore();
    EXPECT_EQ(record(), (Strings{"first"}));

    // The server comes back with the sink still muted, as one that keeps its devices' state does.
    std::string whyNot;
    restarted = testing::PrivatePulseAudio::start(whyNot);
    ASSERT_TRUE(restarted) << whyNot;
    ASSERT_TRUE(restarted->control({"set-sink-mute", "first", "1"}));
    // Nobody calls restore() a second time: the successor's news of its default output has to set
    // off the unmute, and the record is cleared as a result.
    EXPECT_TRUE(settles([&] { return !record(); }));
    EXPECT_EQ(restarted->sinkMuted("first"), false);
}

}  // namespace

}  // namespace amberglade::app
