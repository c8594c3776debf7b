/*
 * Checks the rules of muting and giving back against outputs held in memory, with the record of
 * muted outputs kept in a real settings file. The tests change the fake's switches by hand and
 * then compare three things: the switches, the record as read afresh from the file, and the
 * security log. News of a default output is queued on a runtime without threads, so nothing comes
 * of it until a test calls runUntilIdle(). That gap lets a test look at the state before the news
 * is handled, or destroy the speakers in between.
 */
#include "TemporaryFolder.h"

#include "amberglade/app/MacSpeakers.h"
#include "amberglade/core/Log.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::app {

namespace {

using desktop::MuteState;
using Strings = std::vector<std::string>;

// Outputs whose switches the tests set by hand, as the user and the sound server would.
class FakeOutputs final : public desktop::SoundOutputs {
public:
    struct Output {
        bool muted = false;
        // Refuses muting alone; unmuting such an output still works.
        bool refusesMute = false;
    };

    std::optional<std::string> defaultOutputUID() override { return reachable ? defaultOutput : std::nullopt; }
    MuteState muteState(const std::string& uid) override {
        // An unreachable server is reported ahead of an unknown output, because the two have
        // different outcomes: the record is kept for the first, while an output that is merely
        // absent doesn't hold it back.
        if (!reachable) return MuteState::serverUnreachable;
        const auto found = outputs.find(uid);
        if (found == outputs.end()) return MuteState::noSuchOutput;
        return found->second.muted ? MuteState::muted : MuteState::notMuted;
    }
    bool setMuted(bool muted, const std::string& uid) override {
        // The attempt is noted before it can fail, so an empty `writes` proves that nothing was
        // even tried.
        writes.push_back({muted, uid});
        const auto found = outputs.find(uid);
        if (!reachable || found == outputs.end() || (muted && found->second.refusesMute)) return false;
        found->second.muted = muted;
        return true;
    }
    void observeDefaultOutput(std::function<void()> handler) override { onDefaultOutput = std::move(handler); }

    // As the sound server tells of it: on a thread of its own, here the test's.
    void switchDefault(const std::string& uid) {
        defaultOutput = uid;
        // Needs a handler, so the speakers must have been made before a test switches the default.
        onDefaultOutput();
    }

    std::map<std::string, Output> outputs{{"speakers", {}}, {"headphones", {}}};
    std::optional<std::string> defaultOutput = "speakers";
    bool reachable = true;
    std::vector<std::pair<bool, std::string>> writes;
    std::function<void()> onDefaultOutput;
};

class MacSpeakersTest : public ::testing::Test {
protected:
    // Recording spans the whole test, so lines logged while the speakers are being made are caught
    // too.
    MacSpeakersTest() { Log::startRecording(); }
    ~MacSpeakersTest() override { Log::stopRecording(); }

    // Replaces `settings` with a new object on the same file, so a second call sees what an
    // earlier run stored, as a restarted host would.
    std::shared_ptr<Speakers> makeSpeakers() {
        settings = std::make_shared<Settings>(folder / "settings.json");
        return makeMacSpeakers(outputs, settings, mainQueue);
    }
    // What the record holds as a later run reads it from the file.
    std::optional<Strings> storedRecord() const {
        // Built anew for each question: a value that is held in memory but was not written to the
        // file does not pass.
        return Settings(folder / "settings.json").stringList("mutedOutputs");
    }
    // The speakers' security log lines, in order.
    static Strings securityLog() {
        Strings lines;
        for (const auto& record : Log::recorded()) {
            if (record.category == Log::security().category()) lines.push_back(record.message);
        }
        return lines;
    }
    void silenceNow(Speakers& speakers) {
        // The flag is set before the call, as restoreNow() clears it first: news of a default
        // output and restoreLeftovers() both act according to it.
        speakers.setSilenced(true);
        speakers.silence();
    }
    void restoreNow(Speakers& speakers) {
        speakers.setSilenced(false);
        speakers.restore();
    }

    testing::TemporaryFolder folder;
    Runtime runtime{Runtime::Options{.threads = 0}};
    SerialQueue mainQueue{"main", runtime};
    std::shared_ptr<FakeOutputs> outputs = std::make_shared<FakeOutputs>();
    std::shared_ptr<Settings> settings;
};

TEST_F(MacSpeakersTest, SilenceRecordsTheDefaultOutputBeforeMutingItAndRestoreGivesItBack) {
    auto speakers = makeSpeakers();
    silenceNow(*speakers);
    EXPECT_TRUE(outputs->outputs["speakers"].muted);
    EXPECT_EQ(storedRecord(), (Strings{"speakers"}));

    restoreNow(*speakers);
    EXPECT_FALSE(outputs->outputs["speakers"].muted);
    EXPECT_EQ(storedRecord(), std::nullopt);
    EXPECT_EQ(securityLog(), (Strings{"Muted this computer for the Viewer", "Gave this computer back its sound"}));
}

// What silencing does to outputs it must leave alone, and what it says about them.
TEST_F(MacSpeakersTest, SilenceLeavesAloneWhatItCannotOrNeedNotMute) {
    struct Case {
        const char* name;
        std::function<void(FakeOutputs&)> arrange;
        Strings log;
    };
    // In each case no write is attempted and no record is left. Only the output that has no switch
    // is worth a log line; "hdmi" gets there because the fake has no entry for it and answers
    // noSuchOutput.
    const std::vector<Case> cases{
        {"muted by the user already", [](FakeOutputs& fake) { fake.outputs["speakers"].muted = true; }, {}},
        {"no default output", [](FakeOutputs& fake) { fake.defaultOutput.reset(); }, {}},
        {"default output without a switch",
         [](FakeOutputs& fake) { fake.defaultOutput = "hdmi"; },
         {"This computer's output can't be muted"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Starts the log over, so that one case's lines don't count against the next.
        Log::stopRecording();
        Log::startRecording();
        outputs = std::make_shared<FakeOutputs>();
        test.arrange(*outputs);
        const bool wasMuted = outputs->outputs["speakers"].muted;
        auto speakers = makeSpeakers();

        silenceNow(*speakers);
        EXPECT_EQ(storedRecord(), std::nullopt);
        EXPECT_TRUE(outputs->writes.empty());
        restoreNow(*speakers);
        // An output the user had muted must stay muted: restoring goes by the record, not by what
        // happens to be muted.
        EXPECT_EQ(outputs->outputs["speakers"].muted, wasMuted);
        EXPECT_TRUE(outputs->writes.empty());
        EXPECT_EQ(securityLog(), test.log);
    }
}

TEST_F(MacSpeakersTest, AnOutputTheUserUnmutedMeanwhileIsNotTouchedAndTheRecordIsCleared) {
    auto speakers = makeSpeakers();
    silenceNow(*speakers);
    outputs->outputs["speakers"].muted = false;
    // Forgets the write made by silencing, so that whatever is left comes from restoring.
    outputs->writes.clear();

    restoreNow(*speakers);
    EXPECT_TRUE(outputs->writes.empty());
    EXPECT_EQ(storedRecord(), std::nullopt);
}

TEST_F(MacSpeakersTest, ANewDefaultOutputWhileSilentIsMutedTooAndBothAreGivenBackInOrder) {
    auto speakers = makeSpeakers();
    silenceNow(*speakers);
    outputs->switchDefault("headphones");
    EXPECT_FALSE(outputs->outputs["headphones"].muted) << "the news waits for the GUI thread";
    runtime.runUntilIdle();
    EXPECT_TRUE(outputs->outputs["headphones"].muted);
    EXPECT_TRUE(outputs->outputs["speakers"].muted);
    EXPECT_EQ(storedRecord(), (Strings{"speakers", "headphones"}));

    outputs->writes.clear();
    restoreNow(*speakers);
    // The outputs are given back in the order they were recorded, oldest first: "speakers", then
    // "headphones".
    EXPECT_EQ(outputs->writes, (std::vector<std::pair<bool, std::string>>{{false, "speakers"}, {false, "headphones"}}));
    EXPECT_EQ(storedRecord(), std::nullopt);
}

TEST_F(MacSpeakersTest, ANewDefaultOutputWhileNotSilentChangesNothing) {
    auto speakers = makeSpeakers();
    outputs->switchDefault("headphones");
    runtime.runUntilIdle();
    EXPECT_TRUE(outputs->writes.empty());
    EXPECT_EQ(storedRecord(), std::nullopt);
}

TEST_F(MacSpeakersTest, NewsOfANewDefaultOutputIsDroppedOnceTheSpeakersAreGone) {
    auto speakers = makeSpeakers();
    silenceNow(*speakers);
    outputs->switchDefault("headphones");
    // The news is already queued when the speakers go, so the queued work must not keep them alive
    // or reach into them afterwards.
    speakers.reset();
    runtime.runUntilIdle();
    EXPECT_FALSE(outputs->outputs["headphones"].muted);
}

TEST_F(MacSpeakersTest, AFailedMuteTakesOnlyItsOwnEntryBackOutOfTheRecord) {
    auto speakers = makeSpeakers();
    silenceNow(*speakers);
    outputs->outputs["headphones"].refusesMute = true;
    outputs->switchDefault("headphones");
    runtime.runUntilIdle();
    // "headphones" was entered ahead of its failed mute and taken out again, while "speakers",
    // muted earlier, still has to be given back.
    EXPECT_EQ(storedRecord(), (Strings{"speakers"}));

    // Already recorded before this call: it stays, though this mute failed.
    outputs->outputs["speakers"].refusesMute = true;
    // Unmuted by hand, because an output that is already muted would not be muted again and the
    // refusal would never come up.
    outputs->outputs["speakers"].muted = false;
    outputs->switchDefault("speakers");
    runtime.runUntilIdle();
    EXPECT_EQ(storedRecord(), (Strings{"speakers"}));
    EXPECT_EQ(securityLog(), (Strings{"Muted this computer for the Viewer", "Couldn't mute this computer's output",
                                      "Couldn't mute this computer's output"}));
}

TEST_F(MacSpeakersTest, RestoreWithoutARecordSaysNothingAndRemovesTheKey) {
    auto speakers = makeSpeakers();
    // An empty list is not the same as no entry: storedRecord() would return an empty list here if
    // the key stayed behind.
    settings->set("mutedOutputs", Strings{});
    restoreNow(*speakers);
    EXPECT_EQ(storedRecord(), std::nullopt);
    EXPECT_TRUE(securityLog().empty());
    EXPECT_TRUE(outputs->writes.empty());
}

TEST_F(MacSpeakersTest, ALaterRunGivesBackWhatACrashedRunLeftMuted) {
    {
        auto crashed = makeSpeakers();
        silenceNow(*crashed);
        outputs->switchDefault("headphones");
        runtime.runUntilIdle();
    }                                           // never restored
    // Absent from the record below, so the next run has no claim on it and must leave it muted.
    outputs->outputs["usb"] = {.muted = true};  // muted, but not by the host
    settings.reset();
    // "unplugged" is unknown to the fake, and such an output must not keep the record alive: the
    // list is cleared once the two that exist are unmuted.
    Settings(folder / "settings.json").set("mutedOutputs", Strings{"speakers", "headphones", "unplugged"});
    Log::stopRecording();
    Log::startRecording();

    auto next = makeSpeakers();
    next->restoreLeftovers();
    EXPECT_FALSE(outputs->outputs["speakers"].muted);
    EXPECT_FALSE(outputs->outputs["headphones"].muted);
    EXPECT_TRUE(outputs->outputs["usb"].muted);
    EXPECT_EQ(storedRecord(), std::nullopt);
    EXPECT_EQ(securityLog(), (Strings{"Unmuting this computer's outputs a previous run left muted",
                                      "Gave this computer back its sound"}));
}

// The guard gives the sound back from a process of its own while the host hangs; the host, back,
// finds the record as the guard left it, not as it last saw it.
TEST_F(MacSpeakersTest, AnOutputTheUserMutedAfterTheGuardGaveItBackStaysMuted) {
    auto speakers = makeSpeakers();
    silenceNow(*speakers);
    // Gets a Settings object of its own on the same file, as a separate process would, so the
    // host's `settings` isn't told of the change.
    restoreLeftoverSound(outputs, std::make_shared<Settings>(folder / "settings.json"));
    ASSERT_FALSE(outputs->outputs["speakers"].muted);
    outputs->outputs["speakers"].muted = true;  // by the user

    // Storing an unrelated value writes the file from the host's side, which is where an outdated
    // copy of the list could slip back in.
    settings->set("allowsAccessFromAway", false);
    EXPECT_EQ(storedRecord(), std::nullopt) << "a change of another setting brought the record back";
    // With the record gone there is nothing to give back, so the user's own mute survives even
    // though the host had muted this same output before.
    restoreNow(*speakers);
    EXPECT_TRUE(outputs->outputs["speakers"].muted);
}

TEST_F(MacSpeakersTest, LeftoversWaitWhileSilentAndAnEmptyRecordSaysNothing) {
    auto speakers = makeSpeakers();
    speakers->restoreLeftovers();
    EXPECT_TRUE(securityLog().empty());

    settings->set("mutedOutputs", Strings{"speakers"});
    outputs->outputs["speakers"].muted = true;
    // While silence is wanted, the recorded output is meant to be muted, so clearing leftovers now
    // would turn the sound on in the middle of a session.
    speakers->setSilenced(true);
    speakers->restoreLeftovers();
    EXPECT_TRUE(outputs->outputs["speakers"].muted);
    EXPECT_EQ(storedRecord(), (Strings{"speakers"}));
}

TEST_F(MacSpeakersTest, AnUnreachableSoundServerKeepsTheRecordUntilItIsBack) {
    auto speakers = makeSpeakers();
    silenceNow(*speakers);
    outputs->reachable = false;
    restoreNow(*speakers);
    EXPECT_TRUE(outputs->outputs["speakers"].muted);
    EXPECT_EQ(storedRecord(), (Strings{"speakers"}));

    // The server is back (after a restart that kept the sink's mute): it tells of its default output.
    outputs->reachable = true;
    // No restore() follows: silence is no longer wanted, so this news makes the speakers finish
    // what they could not do earlier.
    outputs->switchDefault("speakers");
    runtime.runUntilIdle();
    EXPECT_FALSE(outputs->outputs["speakers"].muted);
    EXPECT_EQ(storedRecord(), std::nullopt);
}

TEST_F(MacSpeakersTest, AServerThatGoesAwayBetweenTheQuestionAndTheUnmuteKeepsTheRecord) {
    // Unreachable after the first question: the unmute fails for the server's sake.
    class VanishingOutputs final : public desktop::SoundOutputs {
    public:
        std::optional<std::string> defaultOutputUID() override { return "speakers"; }
        MuteState muteState(const std::string&) override {
            // The first question is answered with "muted", which leads to an unmute; that fails,
            // and any later question finds the server gone. A failed unmute must therefore not be
            // taken as settled.
            return questions++ == 0 ? MuteState::muted : MuteState::serverUnreachable;
        }
        bool setMuted(bool, const std::string&) override { return false; }
        void observeDefaultOutput(std::function<void()>) override {}
        int questions = 0;
    };
    settings = std::make_shared<Settings>(folder / "settings.json");
    settings->set("mutedOutputs", Strings{"speakers"});
    auto speakers = makeMacSpeakers(std::make_shared<VanishingOutputs>(), settings, mainQueue);
    // Nothing was silenced through this object; the list put into the settings is enough for
    // restore() to act on.
    speakers->restore();
    EXPECT_EQ(storedRecord(), (Strings{"speakers"}));
}

}  // namespace

}  // namespace amberglade::app
