// The controller's handling of each server event, on fakes and a virtual clock.

#include "ControllerFixture.h"
#include "Eventually.h"
#include "ScopedEnvironment.h"

#include "amberglade/core/BlockingWorker.h"
#include "amberglade/core/Log.h"

#include <sys/stat.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>

namespace amberglade::testing {
namespace {

using namespace std::chrono_literals;
using app::PermissionState;
using S = session::HostServer;

class HostControllerEvents : public ControllerFixture {
protected:
    // The controller has started before a test body runs, so these tests run with the fixture's
    // default host name and session type. Fakes can still be changed, as the controller shares
    // them.
    void SetUp() override { makeAndStart(); }

    int notifications = 0;
    // Counts from this call on; what was notified earlier is not included. The caller keeps the
    // token for the length of the test.
    app::Observers::Token counting() {
        return host->observe([this] { ++notifications; });
    }
};

TEST_F(HostControllerEvents, StartMakesOneServerWithTheHostsRecordAndStartsIt) {
    ASSERT_TRUE(serverMaker->hello);
    EXPECT_EQ(serverMaker->hello->protocolVersion, 1);
    EXPECT_EQ(serverMaker->hello->hostName, "Studio");
    EXPECT_EQ(serverMaker->hello->hostID, host->hostID());
    EXPECT_EQ(serverMaker->server->starts, 1);
    // What an earlier run may have left silenced or blacked out is restored once, at start, before
    // any Viewer is there.
    EXPECT_EQ(speakers->leftoversRestored, 1);
    EXPECT_EQ(leftoverRestores, 1);
    EXPECT_EQ(host->addresses(), std::vector<std::string>{"192.0.2.10"});
}

TEST_F(HostControllerEvents, ListeningClearsAnEarlierFailureAndAdvertisingGrantsTheLocalNetwork) {
    emit(S::Failed{"The port is taken"});
    EXPECT_EQ(host->problem(), "The port is taken");
    emit(S::Listening{47820});
    EXPECT_EQ(host->port(), 47820);
    EXPECT_FALSE(host->problem());
    // A port alone doesn't show that the local network may be used; only the advertised name moves
    // it from checking to granted.
    EXPECT_EQ(host->localNetwork(), PermissionState::checking);
    emit(S::Advertised{"Studio"});
    EXPECT_EQ(host->serviceName(), "Studio");
    EXPECT_EQ(host->localNetwork(), PermissionState::granted);
    emit(S::LocalNetworkDenied{});
    EXPECT_EQ(host->localNetwork(), PermissionState::denied);
}

TEST_F(HostControllerEvents, AViewerIsShownWhileConnectedAndItsPointerFollowed) {
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    EXPECT_EQ(host->viewerName(), "Kitchen iPad");
    EXPECT_TRUE(host->viewerConnectedAt());
    EXPECT_FALSE(host->viewerLoopbackPort());
    // No time has passed on the clock, so the first position is read and sent as part of
    // connecting, not at a later tick.
    EXPECT_GT(pointer->positionReads, 0);
    EXPECT_FALSE(serverMaker->server->cursorMoves.empty());

    emit(S::Streaming{session::StreamStatus{1, 1920, 1080, 30, 8, 0}});
    EXPECT_TRUE(host->stream());
    emit(S::Paused{});
    EXPECT_FALSE(host->stream());
    EXPECT_TRUE(host->isPaused());
    emit(S::Streaming{session::StreamStatus{1, 1920, 1080, 30, 8, 0}});
    EXPECT_FALSE(host->isPaused());

    emit(S::ViewerDisconnected{});
    EXPECT_FALSE(host->viewerName());
    EXPECT_FALSE(host->viewerConnectedAt());
    EXPECT_FALSE(host->stream());
    // The count is taken after the Viewer left. A full second on the clock must add no read, which
    // shows that sampling has stopped and not merely that moves are no longer sent.
    const auto readsWhenGone = pointer->positionReads;
    advance(1s);
    EXPECT_EQ(pointer->positionReads, readsWhenGone);
}

TEST_F(HostControllerEvents, AViewerFromAwayKeepsItsLoopbackPort) {
    emit(S::ViewerConnected{"Phone", std::uint16_t{50123}});
    EXPECT_EQ(host->viewerLoopbackPort(), 50123);
    emit(S::ViewerDisconnected{});
    EXPECT_FALSE(host->viewerLoopbackPort());
}

TEST_F(HostControllerEvents, TheViewersClipboardGoesOnTheClipboardAndPastesOnlyWhenAsked) {
    // The last argument asks for a paste. With false the text is only written; the second copy
    // below passes true, and the paste count goes from 0 to 1.
    const auto copy = *ClipboardContent::fitting("hello", std::nullopt, false);
    emit(S::Clipboard{copy});
    ASSERT_EQ(pasteboard->writtenTexts.size(), 1u);
    EXPECT_EQ(pasteboard->writtenTexts[0].text, "hello");
    EXPECT_EQ(serverMaker->server->pastes, 0);
    emit(S::Clipboard{*ClipboardContent::fitting("paste me", Bytes{'{', '}'}, true)});
    ASSERT_EQ(pasteboard->writtenTexts.size(), 2u);
    EXPECT_TRUE(pasteboard->writtenTexts[1].rtf);
    EXPECT_EQ(serverMaker->server->pastes, 1);
}

TEST_F(HostControllerEvents, CopiesMadeHereReachTheViewerWhileConnectedAndTheViewersOwnNeverComeBack) {
    // Copied before the Viewer connects, so the controller must take the clipboard's state at
    // connection as its starting point.
    pasteboard->copyText("there before");
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    advance(1s);
    EXPECT_TRUE(serverMaker->server->copies.empty()) << "what was copied before the Viewer came stays here";

    // The controller writes this text to the same fake clipboard it watches, so it has to
    // recognise its own write or it would send the text back to the Viewer.
    emit(S::Clipboard{*ClipboardContent::fitting("from the Viewer", std::nullopt, false)});
    advance(1s);
    EXPECT_TRUE(serverMaker->server->copies.empty()) << "the Viewer's own text came back";

    pasteboard->copyText("copied here");
    // Each attempt moves the virtual clock by 500 ms and settles, so the wait doesn't depend on
    // exactly when the controller next looks at the clipboard.
    ASSERT_TRUE(eventually([&] {
        advance(500ms);
        return !serverMaker->server->copies.empty();
    }));
    EXPECT_EQ(serverMaker->server->copies, std::vector<std::string>{"copied here"});

    emit(S::ViewerDisconnected{});
    pasteboard->copyText("after the Viewer left");
    advance(1s);
    EXPECT_EQ(serverMaker->server->copies.size(), 1u);
}

// Files and folders of the test's own, and the host's cache folder among them.
class HostControllerFiles : public HostControllerEvents {
protected:
    void SetUp() override {
        HostControllerEvents::SetUp();
        std::filesystem::create_directories(folder / "Photos");
        std::ofstream(folder / "Photos" / "beach.jpg") << "not really a picture";
        std::ofstream(folder / "a.txt") << "a";
        // A named pipe is neither a file nor a folder, so it serves as the item that can't be
        // sent.
        ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    }
    void TearDown() override {
        // The zipping worker reads the environment this test changed.
        BlockingWorker::waitForAll();
        // Runs what the finished workers queued on the main queue while the controller and the
        // fakes still exist.
        settle();
    }

    // Shares `files` and waits for the answer, given on the main queue.
    app::ShareOutcome share(std::vector<std::filesystem::path> files) {
        // Shared with the answer, which may come after a failed wait.
        auto answer = std::make_shared<std::optional<app::ShareOutcome>>();
        // The main queue runs only inside settle(), so the answer can't arrive unless the wait
        // below keeps pumping it. It must come exactly once.
        host->onShare(std::move(files), [this, answer](const app::ShareOutcome& outcome) {
            EXPECT_FALSE(answer->has_value()) << "answered twice";
            main.queue().assertCurrent();
            *answer = outcome;
        });
        EXPECT_TRUE(eventually([&] {
            settle();
            return answer->has_value();
        }));
        // After a failed wait this is an empty outcome, which equals the answer to a share without
        // a Viewer. The failed expectation above tells the two apart.
        return answer->value_or(app::ShareOutcome{});
    }

    // Joins the names of the offers made so far into one list, so after a second offer the names
    // of the first are still in front.
    std::vector<std::string> offeredNames() {
        std::vector<std::string> names;
        for (const auto& offer : serverMaker->server->offersSoFar()) {
            for (const auto& file : offer) names.push_back(file.filename().string());
        }
        return names;
    }

    // Built after the base class has set `folder` and before SetUp() makes the controller, so the
    // archives go to the test's own folder from the start.
    ScopedEnvironment cache{"XDG_CACHE_HOME", (folder / "cache").string()};
};

TEST_F(HostControllerFiles, AShareIsAnsweredWithWhatBecameOfItsFiles) {
    using Outcome = app::Server::OfferResult::Outcome;
    using Offer = app::Server::OfferResult;
    EXPECT_EQ(share({folder / "a.txt"}), app::ShareOutcome{}) << "no Viewer, no offer";
    EXPECT_TRUE(serverMaker->server->offersSoFar().empty());

    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    EXPECT_EQ(share({folder / "a.txt", folder / "Photos"}),
              (app::ShareOutcome{{Outcome::offered, "Kitchen iPad"}, {}}));
    // The folder travels as one archive named after it, in the order in which the items were
    // shared.
    EXPECT_EQ(offeredNames(), (std::vector<std::string>{"a.txt", "Photos.zip"}));

    // What a folder's archive cannot hold is named in the answer, not dropped without a word.
    ASSERT_EQ(::mkfifo((folder / "Photos" / "pipe").c_str(), 0600), 0);
    // The archive is still offered without the pipe. The path in the answer starts at the shared
    // folder, so the user can see where the item lies.
    EXPECT_EQ(share({folder / "Photos"}), (app::ShareOutcome{{Outcome::offered, "Kitchen iPad"}, {"Photos/pipe"}}));
    EXPECT_EQ(serverMaker->server->offersSoFar().size(), 2u);

    // One item that cannot go stops the whole share, so the answer covers what the user chose.
    EXPECT_EQ(share({folder / "a.txt", folder / "pipe", folder / "Photos"}),
              (app::ShareOutcome{{Outcome::notOffered, "Couldn't send pipe: it is neither a file nor a folder"}, {}}));
    // Still two offers: a.txt could have gone, but it was held back with the rest.
    EXPECT_EQ(serverMaker->server->offersSoFar().size(), 2u);

    // What the server could not offer is passed on as it says, and nothing counts as left out of it.
    const Offer noDownloads{Outcome::notOffered,
                            "Kitchen iPad can't receive files: this computer has no Downloads folder"};
    serverMaker->server->setOfferResult(noDownloads);
    // Photos still holds the pipe its archive can't take, yet the list of left out items is empty,
    // because nothing was sent that it could be missing from.
    EXPECT_EQ(share({folder / "Photos"}), (app::ShareOutcome{noDownloads, {}}));
}

TEST_F(HostControllerFiles, CopiedFilesAreOfferedWithFoldersZippedAndWhatCannotGoLeftOutAndLogged) {
    Log::startRecording();
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    // The same three items as in the refused share. A copy is no request to send, so here the pipe
    // is left out and the other two are offered.
    pasteboard->copyFiles({folder / "a.txt", folder / "pipe", folder / "Photos"});
    ASSERT_TRUE(eventually([&] {
        advance(500ms);
        return !serverMaker->server->offersSoFar().empty();
    }));
    EXPECT_EQ(offeredNames(), (std::vector<std::string>{"a.txt", "Photos.zip"}));
    // Read only after the offer has arrived, since the lines are written while the copied items
    // are prepared.
    const auto records = Log::recorded();
    Log::stopRecording();
    std::vector<std::string> lines;
    for (const auto& record : records) {
        if (record.category == "Input") lines.push_back(record.message);
    }
    // Other lines in this category are allowed, so the check asks only that these two are among
    // them. The counts are three items copied and two ready, the pipe being the one missing.
    EXPECT_THAT(
        lines, ::testing::IsSupersetOf({"Left a copied item out: Couldn't send pipe: it is neither a file nor a folder",
                                        "This computer copied 3 files, 2 ready to offer"}));
}

TEST_F(HostControllerEvents, ReceivedFilesGoOnTheClipboardAndEveryDeliveryIsShown) {
    const auto token = counting();
    // An empty delivery leaves the clipboard alone, so what the user had there survives, but it is
    // still shown with a count of 0.
    emit(S::FilesReceived{{}});
    EXPECT_TRUE(pasteboard->writtenFiles.empty());
    ASSERT_TRUE(host->receivedFiles());
    EXPECT_EQ(host->receivedFiles()->count, 0);
    EXPECT_EQ(notifications, 1);
    emit(S::FilesReceived{{"/tmp/a.txt", "/tmp/b.txt"}});
    emit(S::FilesReceived{{"/tmp/a.txt", "/tmp/b.txt"}});
    EXPECT_EQ(pasteboard->writtenFiles.size(), 2u);
    EXPECT_EQ(host->receivedFiles()->count, 2);
    // The second and third deliveries hold the same files and still notify. Comparing with the
    // value already shown would hide that files arrived again.
    EXPECT_EQ(notifications, 3);
}

TEST_F(HostControllerEvents, PrivacyBlacksOutTheScreensRevealsOnceExcludedAndBlocksInputOnlyForAKnownViewer) {
    emit(S::Privacy{true});
    EXPECT_TRUE(curtain->down);
    EXPECT_FALSE(inputBlock->active) << "nobody's input needs to get through";
    ASSERT_EQ(serverMaker->server->exclusions.size(), 1u);
    // The ids are those the fake curtain returned from lower(); the server must leave exactly
    // these windows out of the picture it sends.
    EXPECT_EQ(serverMaker->server->exclusions[0], (std::set<std::uint32_t>{7, 9}));
    EXPECT_FALSE(curtain->revealed);
    // Plays the server's answer. Until it comes the curtain stays unrevealed, or the Viewer could
    // see the curtain's own windows in the stream.
    serverMaker->server->exclusionCompletions[0]();
    settle();
    EXPECT_TRUE(curtain->revealed);
    EXPECT_TRUE(speakers->silent);

    // Connecting doesn't start the block by itself here. Privacy is asked for again, now with a
    // known Viewer, and that starts it.
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    emit(S::Privacy{true});
    EXPECT_TRUE(inputBlock->active);

    emit(S::Privacy{false});
    EXPECT_FALSE(curtain->down);
    EXPECT_FALSE(inputBlock->active);
    // The empty set takes back the earlier exclusion, so no window id stays hidden after the
    // curtain has gone.
    EXPECT_EQ(serverMaker->server->exclusions.back(), std::set<std::uint32_t>{});
    EXPECT_FALSE(speakers->silent);
}

// Reads the running recording and keeps the order of the records. The tests call it before
// Log::stopRecording().
std::vector<LogRecord> securityRecords() {
    std::vector<LogRecord> records;
    for (const LogRecord& record : Log::recorded()) {
        if (record.category == Log::security().category()) records.push_back(record);
    }
    return records;
}

bool logged(const std::vector<LogRecord>& records, LogLevel level, std::string_view message) {
    return std::any_of(records.begin(), records.end(),
                       [&](const LogRecord& record) { return record.level == level && record.message == message; });
}

TEST_F(HostControllerEvents, TheLogSaysWhatPrivacyModeDidToTheScreens) {
    Log::startRecording();
    emit(S::Privacy{true});
    emit(S::Privacy{false});
    const auto records = securityRecords();
    Log::stopRecording();
    // Exactly two records, one per change. Another line in the security category would fail here.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Blacked out this computer's screens for the Viewer");
    EXPECT_EQ(records[1].message, "Gave the screens their gamma ramps back");
}

// The curtain is already up when privacy is turned off. A controller that asked only the curtain
// whether there was something to undo would leave the keyboard blocked and the sound off.
TEST_F(HostControllerEvents, PrivacyOffGivesBackTheSoundAndTheInputWhateverBecameOfTheCurtain) {
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    emit(S::Privacy{true});
    ASSERT_TRUE(speakers->silent);
    ASSERT_TRUE(inputBlock->active);
    // Put back from outside meanwhile.
    curtain->down = false;
    emit(S::Privacy{false});
    EXPECT_FALSE(inputBlock->active);
    EXPECT_FALSE(speakers->silenced);
    EXPECT_FALSE(speakers->silent);
}

TEST_F(HostControllerEvents, ScreensTheCurtainCouldNotBlackOutAreNamedInTheProblemRowWhilePrivacyLasts) {
    curtain->uncovered = {{"VNC-0", "the X server offers no gamma ramps for it"}};
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    Log::startRecording();
    emit(S::Privacy{true});
    const auto records = securityRecords();
    Log::stopRecording();
    EXPECT_EQ(host->problem(),
              "Privacy Mode couldn't black out the screen VNC-0: the X server offers no gamma ramps for it.");
    // The log line names the screen and leaves the reason out, while the problem row gives both.
    EXPECT_TRUE(logged(records, LogLevel::error, "Couldn't black out the screen VNC-0 for the Viewer"));
    // Success may not be logged when even one screen stayed visible.
    EXPECT_FALSE(logged(records, LogLevel::info, "Blacked out this computer's screens for the Viewer"));
    EXPECT_TRUE(inputBlock->active) << "the block and the silence still serve the Viewer";
    EXPECT_TRUE(speakers->silent);

    // Screens the X server cannot list at all are named as a whole; a later lower replaces the text.
    curtain->uncovered = {{"", "the X server offers no RandR gamma ramps"},
                          {"DP-2", "the X server refused to black it out"}};
    // The curtain is down, so the change lowers it again and reads the new list. An entry without
    // a name stands for the computer's screens as a whole, and the entries are joined with a
    // semicolon.
    host->screensChanged();
    EXPECT_EQ(host->problem(),
              "Privacy Mode couldn't black out this computer's screens: the X server offers no RandR "
              "gamma ramps; the screen DP-2: the X server refused to black it out.");

    emit(S::Privacy{false});
    EXPECT_FALSE(host->problem());

    // A problem of another kind is not Privacy Mode's to take down.
    emit(S::Privacy{true});
    // The server's failure replaces Privacy Mode's text in the row, so turning privacy off has to
    // check whose text it is before clearing it.
    emit(S::Failed{"The port is taken"});
    emit(S::Privacy{false});
    EXPECT_EQ(host->problem(), "The port is taken");
}

TEST_F(HostControllerEvents, AfterTheGuardPutEverythingBackPrivacyModeIsOffEverywhereAndTheProblemRowSaysSo) {
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    emit(S::Privacy{true});
    // Mute is asked for as well, so the sound has two reasons to be off. Putting everything back
    // has to drop both, or `silenced` would stay true.
    emit(S::MuteMac{true});
    // The curtain saw its record taken.
    curtain->down = false;
    host->privacyPutBack();
    EXPECT_FALSE(inputBlock->active);
    EXPECT_FALSE(speakers->silenced);
    EXPECT_FALSE(speakers->silent);
    EXPECT_EQ(host->problem(),
              "Amberglade Host stopped responding, so Privacy Mode was turned off: the screens, "
              "keyboard, mouse and sound are back.");
    const int lowers = curtain->lowers;
    // Had the controller kept privacy as asked for, this change would lower the curtain again on a
    // user who was just told that it is off.
    host->screensChanged();
    EXPECT_EQ(curtain->lowers, lowers) << "a screen change covers nothing any more";

    // The Viewer turning privacy on again takes everything again, and the text down.
    emit(S::Privacy{true});
    EXPECT_TRUE(curtain->down);
    EXPECT_TRUE(inputBlock->active);
    EXPECT_TRUE(speakers->silent);
    EXPECT_FALSE(host->problem());
}

// Privacy was never turned on in this test, so the controller can't skip the lift because it
// believes the curtain is up. It tries at each of the two occasions, and the count goes from 1 to
// 2.
TEST_F(HostControllerEvents, ScreensALiftCouldNotGiveBackAreTriedAgainAtTheNextScreenChangeAndAtQuit) {
    host->screensChanged();
    EXPECT_EQ(curtain->lifts, 1);
    host->applicationWillTerminate();
    EXPECT_EQ(curtain->lifts, 2);
}

TEST_F(HostControllerEvents, TheComputerStaysSilentWhileMuteIsAskedOrTheCurtainIsDown) {
    // Silence is wanted when either reason holds: with the curtain down it stays even without
    // mute, and with the curtain up mute alone decides.
    struct Case {
        bool curtainDown;
        bool mute;
        bool silent;
    };
    for (const auto& c :
         {Case{false, true, true}, Case{false, false, false}, Case{true, false, true}, Case{true, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "curtain " << c.curtainDown << " mute " << c.mute);
        emit(S::Privacy{c.curtainDown});
        // The opposite is sent first, so the message that follows is a real change and not a
        // repeat of what the previous case left behind.
        emit(S::MuteMac{!c.mute});
        emit(S::MuteMac{c.mute});
        EXPECT_EQ(speakers->silenced, c.silent);
        EXPECT_EQ(speakers->silent, c.silent);
    }
}

TEST_F(HostControllerEvents, APairedDeviceTakesTheCodeDownAndJoinsTheList) {
    host->showPairingCode();
    ASSERT_TRUE(host->pairingInvitation());
    const identity::TrustStore::Peer peer{Bytes(32, 1), "Kitchen iPad", std::nullopt, identity::Date::now()};
    // The controller's own trust store, as handed to the server maker. The device is added before
    // the event because the event only announces the pairing; the list is read from the store.
    serverMaker->trust->add(peer);
    emit(S::Paired{peer});
    EXPECT_FALSE(host->pairingInvitation());
    // The last invitation passed to the server is none, so the code is withdrawn there as well as
    // from the screen.
    EXPECT_EQ(serverMaker->server->invitations.back(), std::nullopt);
    EXPECT_EQ(host->lastPairedDevice(), "Kitchen iPad");
    ASSERT_EQ(host->trustedDevices().size(), 1u);
    EXPECT_EQ(host->trustedDevices()[0], peer);
}

TEST_F(HostControllerEvents, AWithdrawnCodeIsTakenDownAndSaidSo) {
    host->showPairingCode();
    emit(S::PairingWithdrawn{});
    EXPECT_FALSE(host->pairingInvitation());
    EXPECT_TRUE(host->pairingWithdrawn());
    // Showing a new code clears the notice, which belonged to the withdrawn one.
    host->showPairingCode();
    EXPECT_FALSE(host->pairingWithdrawn());
}

TEST_F(HostControllerEvents, ACurtainLeftDownIsLiftedAndTheSoundGivenBack35SecondsAfterTheViewerLeft) {
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    emit(S::Privacy{true});
    emit(S::MuteMac{true});
    emit(S::ViewerDisconnected{});
    EXPECT_FALSE(inputBlock->active) << "the block ends with the session";
    // The curtain outlives the connection, so a Viewer that drops out for a moment doesn't leave
    // the screens open to whoever is in the room.
    EXPECT_TRUE(curtain->down);
    // A second end in a row replaces the watchdog rather than adding one.
    emit(S::ViewerDisconnected{});
    // At 34.9 seconds everything is still covered and silent; the next 0.2 seconds bring the clock
    // to 35.1, past the limit.
    advance(34900ms);
    EXPECT_TRUE(curtain->down);
    EXPECT_TRUE(speakers->silent);
    advance(200ms);
    EXPECT_FALSE(curtain->down);
    EXPECT_FALSE(speakers->silent);
    // One lift for two disconnects. A watchdog left over from the first would have lifted a second
    // time.
    EXPECT_EQ(curtain->lifts, 1);
}

TEST_F(HostControllerEvents, ANewViewerWithinTheBackstopKeepsTheCurtain) {
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    emit(S::Privacy{true});
    emit(S::ViewerDisconnected{});
    advance(10s);
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    // With the 10 seconds before the return this is 50 seconds after the Viewer left, well past
    // the limit of 35, so the curtain stays only if the return called the watchdog off.
    advance(40s);
    EXPECT_TRUE(curtain->down);
}

TEST_F(HostControllerEvents, NewScreensAreToldToTheServerAndCoveredWhileTheCurtainIsDown) {
    DisplayInfo second;
    second.id = 2;
    inventory->screens = {second};
    host->screensChanged();
    ASSERT_EQ(serverMaker->server->displayUpdates.size(), 1u);
    EXPECT_EQ(host->displays().size(), 1u);
    // With the curtain up a screen change only updates the list; it must not black anything out.
    EXPECT_EQ(curtain->lowers, 0);
    emit(S::Privacy{true});
    host->screensChanged();
    // One lower for turning privacy on and one for the screen change, which is what covers a
    // screen plugged in meanwhile.
    EXPECT_EQ(curtain->lowers, 2);
}

TEST_F(HostControllerEvents, AnEventArrivingAfterTheControllerIsGoneIsDropped) {
    // Called directly and not through emit(), which would settle at once. This way the event is
    // still waiting in the main queue when the controller is destroyed.
    const auto onEvent = serverMaker->onEvent;
    onEvent(S::Privacy{true});
    host.reset();
    settle();
    EXPECT_FALSE(curtain->down);
}

TEST_F(HostControllerEvents, AssigningAShownValueItAlreadyHoldsNotifiesNobody) {
    emit(S::Listening{47820});
    // Counting starts after the first port report, so only the repeated one and the advertising
    // are counted.
    const auto token = counting();
    emit(S::Listening{47820});
    emit(S::Advertised{"Studio"});
    // Each changed value notifies by itself: 0 for the same port, then 1 for the name and 1 for
    // the local network.
    EXPECT_EQ(notifications, 2) << "the name and the local network changed, the port did not";
    emit(S::Advertised{"Studio"});
    EXPECT_EQ(notifications, 2);
}

}  // namespace
}  // namespace amberglade::testing
