/*
 * Drives a host server with Viewers over real connections and checks what a session does with
 * their messages: input, clipboard, file offers, pausing, locking, display power and following
 * shortcuts. Tests send a message, wait for a numbered round trip so that the host has handled it,
 * and then read what the fakes, the log and the server events recorded. Work that the round trip
 * does not cover is awaited with `settle` or `drain`. Host time is moved with `advance` but also
 * flows by itself, so checks that something has not happened yet first compare the clock.
 */
#include "Gate.h"
#include "HostServerFixture.h"
#include "TemporaryFolder.h"

#include "amberglade/session/ViewerSession.h"

#include <linux/input-event-codes.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace amberglade::testing {

using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;

class Session : public HostServerTest {
protected:
    void SetUp() override {
        HostServerTest::SetUp();
        trust(0);
    }

    // Copies every message of type `T` received so far, in order of arrival. It does not wait, so
    // an empty result means something only after a round trip or another wait.
    template <class T>
    static std::vector<T> all(const Viewer& viewer) {
        std::vector<T> found;
        for (const auto& message : viewer.messages()) {
            if (const auto* match = std::get_if<T>(&message)) found.push_back(*match);
        }
        return found;
    }

    // Returns a copy, so the lock is let go before the caller uses the session. Call it once a
    // trusted Viewer has connected.
    StreamControl::Session streams() const {
        std::lock_guard lock(*streamMutex);
        return lastStreams->value();
    }

    // Fractions of display 2, which is 1280 by 1024 and starts at x 1920: the global point is 1920
    // + 640, 512.
    const DisplayPoint middleOfRight{2, 0.5, 0.5};
};

TEST_F(Session, PingIsAnsweredWithTheHostsUptime) {
    startServer();
    const Viewer viewer = connectTrusted(0);
    const std::uint64_t before = uptimeNanoseconds();
    viewer.send(Ping{7, 123456});
    ASSERT_TRUE(viewer.waitFor<Pong>());

    const Pong pong = all<Pong>(viewer).front();
    EXPECT_EQ(pong.id, 7u);
    EXPECT_EQ(pong.pingSentAt, 123456u);
    // The host answers at once, so both times are the same reading; the two checks below bound it
    // by the test's own readings before and after.
    EXPECT_EQ(pong.receivedAt, pong.sentAt);
    EXPECT_GE(pong.receivedAt, before);
    EXPECT_LE(pong.receivedAt, uptimeNanoseconds());
}

TEST_F(Session, StreamRequestsReachStreamControlOnlyOnceTrusted) {
    startServer();
    showInvitation();
    const Viewer stranger = dial(1);
    stranger.send(Hello{1, "Stranger"});
    ASSERT_TRUE(stranger.waitFor<HelloAck>());
    stranger.send(FrameRate{60});
    stranger.send(SelectDisplay{1});
    stranger.send(Goodbye{});
    // A dropped request gives no answer to wait for, so let the server come to rest before
    // trusting an empty list.
    settle();
    EXPECT_TRUE(streamCalls().empty());

    const Viewer viewer = connectTrusted(0);
    for (std::uint16_t maximum : {0, 24, 30, 61, 240}) viewer.send(FrameRate{maximum});
    viewer.send(SelectDisplay{2});
    ASSERT_TRUE(viewer.roundTrip(1));
    // Rates are held between 30 and 120: 0 and 24 become 30, 61 passes unchanged and 240 becomes
    // 120. The stranger's 60 is not in the list.
    EXPECT_EQ(streamCalls(), (std::vector<std::string>{"frameRate 30", "frameRate 30", "frameRate 30", "frameRate 61",
                                                       "frameRate 120", "selectDisplay 2"}));
    EXPECT_EQ(streams().displays, displays);
}

TEST_F(Session, InputWithoutAccessIsRefusedOnceAndCheckedAgainAfterTwoSeconds) {
    *mayPostEvents = false;
    startServer();
    const Viewer viewer = connectTrusted(0);
    const Duration refused = clock.now();  // the refusal comes no earlier
    viewer.send(MouseMove{middleOfRight});
    viewer.send(MouseMove{middleOfRight});
    ASSERT_TRUE(viewer.roundTrip(1));

    const auto errors = all<ErrorMessage>(viewer);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, ErrorMessage::Code::inputNotAllowed);
    EXPECT_EQ(errors[0].detail,
              "This computer doesn't let Amberglade Host control it yet. On this computer, open Amberglade Host "
              "from the tray and follow its setup checklist.");
    EXPECT_EQ(logCount("Input ignored: Amberglade Host can't post input events through XTest"), 1u);

    // Granted now, but the refusal is remembered for two seconds of host time, which also flows
    // with real time: a busy machine may already be past them.
    *mayPostEvents = true;
    viewer.send(MouseMove{middleOfRight});
    ASSERT_TRUE(viewer.roundTrip(2));
    // Usually 0, but 1 if the two seconds had already passed. The later checks count from here, so
    // they hold either way.
    const std::size_t moved = input->moves().size();
    if (clock.now() < refused + ViewerSession::inputAccessRetry) {
        EXPECT_EQ(moved, 0u);
    }

    // Longer than the retry time, so the next move makes the session look at the permission again;
    // both moves then go through.
    advance(2500ms);
    viewer.send(MouseMove{middleOfRight});
    viewer.send(MouseMove{middleOfRight});
    ASSERT_TRUE(viewer.roundTrip(3));
    ASSERT_EQ(input->moves().size(), moved + 2);
    EXPECT_EQ(input->moves()[moved], (Point{1920 + 640, 512}));
    // Logged for the first injected input only, however many moves follow.
    EXPECT_EQ(logCount("Injecting input from the Viewer"), 1u);
    EXPECT_EQ(all<ErrorMessage>(viewer).size(), 1u);
}

TEST_F(Session, AskingForTheLockWithoutAccessWarnsButKeepsTheWish) {
    *mayPostEvents = false;
    startServer();
    const Viewer viewer = connectTrusted(0);
    viewer.send(LockWhenDone{true});
    ASSERT_TRUE(viewer.roundTrip(1));
    const auto errors = all<ErrorMessage>(viewer);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, ErrorMessage::Code::inputNotAllowed);
    EXPECT_EQ(errors[0].detail,
              "This computer can't lock itself for Amberglade yet. On this computer, open Amberglade Host from the "
              "tray and follow its setup checklist.");
    EXPECT_FALSE(viewer.isClosed());

    // When the lock comes due the permission is looked at again, and locking is not tried without it.
    viewer.send(Goodbye{});
    // The log line proves the wish outlived the warning: without it, the end of the session would
    // not have tried to lock at all.
    ASSERT_TRUE(waitLog("Couldn't lock this computer: Amberglade Host can't post input events through XTest"));
    EXPECT_EQ(screenLock->locks.load(), 0);
}

TEST_F(Session, ClipboardWithinTheLimitGoesToTheMac) {
    startServer();
    const Viewer viewer = connectTrusted(0);
    viewer.send(ClipboardContent{"hello", std::nullopt, true});
    // One byte over the limit. The content is dropped while the session stays open, as the round
    // trip after it shows.
    viewer.send(ClipboardContent{std::string(ClipboardContent::mostBytes + 1, 'x'), std::nullopt, false});
    ASSERT_TRUE(viewer.roundTrip(1));
    settle();
    const auto clipboards = serverEvents->all<HostServer::Clipboard>();
    ASSERT_EQ(clipboards.size(), 1u);
    EXPECT_EQ(clipboards[0].content, (ClipboardContent{"hello", std::nullopt, true}));
}

TEST_F(Session, APausedSessionIgnoresInputAndResumesOnSelectDisplay) {
    startServer();
    const Viewer viewer = connectTrusted(0);
    // Pauses on the server queue, as the session's own code would; `sync` returns only when the
    // pause has run, so capturing by reference is fine.
    server->queue().sync([&] { streams().pause("This computer stopped sharing its screen."); });

    const auto error = viewer.waitFor<ErrorMessage>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::sharingStopped);
    EXPECT_EQ(error->detail, "This computer stopped sharing its screen.");
    ASSERT_TRUE(serverEvents->waitFor<HostServer::Paused>());

    viewer.send(MouseMove{middleOfRight});
    viewer.send(ClipboardContent{"ignored", std::nullopt, false});
    viewer.send(FileOffer{FileOffer::viewerBit | 5, {{"a.txt", 3}}});
    server->cursorMoved(Point{100, 100});
    server->pasteOnMac();
    ASSERT_TRUE(viewer.roundTrip(1));
    EXPECT_TRUE(input->moves().empty());
    EXPECT_TRUE(input->keys().empty());
    EXPECT_TRUE(serverEvents->all<HostServer::Clipboard>().empty());
    // Input and clipboard are dropped silently, but an offer is answered with a cancel that
    // carries the same id, `viewerBit` included.
    EXPECT_EQ(all<FileCancel>(viewer), (std::vector<FileCancel>{{FileOffer::viewerBit | 5}}));
    EXPECT_TRUE(all<CursorPosition>(viewer).empty());

    viewer.send(SelectDisplay{2});
    ASSERT_TRUE(viewer.roundTrip(2));
    // The session tells the stream control that it resumed before it passes the selection on.
    // Nothing sent during the pause appears here.
    EXPECT_EQ(streamCalls(), (std::vector<std::string>{"resumed", "selectDisplay 2"}));
    EXPECT_EQ(logCount("The Viewer resumed sharing"), 1u);
    // The reverse of the mapping for moves: (2560 - 1920) / 1280 = 0.5 across and 512 / 1024 = 0.5
    // down on display 2.
    server->cursorMoved(Point{1920 + 640, 512});
    const auto position = viewer.waitFor<CursorPosition>();
    ASSERT_TRUE(position);
    EXPECT_EQ(position->point, middleOfRight);
}

// Files offered from this computer, with or without a Downloads folder: whoever offers them learns
// what became of them, and a reason for offering nothing is logged once.
class FileOffers : public Session {
protected:
    // Asked on the server queue, whenever the session looks for the folder.
    void adjust(SessionServices& services) override {
        // The flag is read at each call, so a test can make the folder appear while a Viewer is
        // connected, without starting the server again.
        services.downloadsFolder = [this]() -> std::optional<std::filesystem::path> {
            if (!hasDownloads) return std::nullopt;
            return downloads.path();
        };
    }

    // Offers the files and returns what the offerer was told. The result is shared with the
    // callback, so a late call still writes to live memory. If no call came, the check fails and
    // the "untold" value matches no expected result, so the caller's comparison fails too.
    HostServer::OfferResult offer(std::vector<std::filesystem::path> files) {
        auto result = std::make_shared<std::optional<HostServer::OfferResult>>();
        server->offerCopiedFiles(std::move(files), [result](const HostServer::OfferResult& done) { *result = done; });
        settle();
        EXPECT_TRUE(result->has_value()) << "not told on the server queue";
        return result->value_or(HostServer::OfferResult{HostServer::OfferResult::Outcome::offered, "untold"});
    }

    // Creates the file with its own name as content, so "a.txt" holds 5 bytes. The temporary
    // stream closes at the end of its statement, so the file is complete before its path is
    // returned.
    std::filesystem::path file(const std::string& name) const {
        std::ofstream(source.path() / name) << name;
        return source.path() / name;
    }

    // Atomic because the test's thread sets it while the server queue reads it.
    std::atomic<bool> hasDownloads = true;
    TemporaryFolder downloads{"amberglade-downloads"};
    TemporaryFolder source{"amberglade-offered"};
};

using Outcome = HostServer::OfferResult::Outcome;

// The user may make the folder while the Viewer is connected: the next offer finds it.
TEST_F(FileOffers, WithoutADownloadsFolderTheViewerIsOfferedNothingAndTheOffererToldWhyUntilItIsMade) {
    hasDownloads = false;
    startServer();
    // With no Viewer connected that outcome wins over the missing folder, and it carries no
    // reason.
    EXPECT_EQ(offer({file("a.txt")}), (HostServer::OfferResult{Outcome::noViewer, ""}));
    const Viewer viewer = connectTrusted(0);
    const std::string why = "Viewer 0 can't receive files: this computer has no Downloads folder";
    EXPECT_EQ(offer({file("a.txt")}), (HostServer::OfferResult{Outcome::notOffered, why}));
    EXPECT_EQ(logCount("Offered the Viewer nothing: " + why), 1u);
    ASSERT_TRUE(viewer.roundTrip(1));
    EXPECT_TRUE(all<FileOffer>(viewer).empty());

    hasDownloads = true;
    EXPECT_EQ(offer({file("a.txt")}), (HostServer::OfferResult{Outcome::offered, "Viewer 0"}));
    ASSERT_TRUE(viewer.waitFor<FileOffer>());
}

TEST_F(FileOffers, TheOffererLearnsWhetherTheViewerWasOfferedTheFilesOrWhyNot) {
    startServer();
    const Viewer viewer = connectTrusted(0);
    EXPECT_EQ(offer({file("a.txt"), file("b.txt")}), (HostServer::OfferResult{Outcome::offered, "Viewer 0"}));
    ASSERT_TRUE(viewer.waitFor<FileOffer>());

    // A named pipe exists but is no regular file. One such entry refuses the whole offer, even
    // though a.txt beside it could be read.
    ASSERT_EQ(::mkfifo((source.path() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(offer({file("a.txt"), source.path() / "pipe"}),
              (HostServer::OfferResult{Outcome::notOffered, "Couldn't read pipe: Operation not supported"}));

    server->queue().sync([&] { streams().pause("This computer stopped sharing its screen."); });
    const std::string paused = "Viewer 0 can't receive files while sharing is paused";
    EXPECT_EQ(offer({file("a.txt")}), (HostServer::OfferResult{Outcome::notOffered, paused}));
    EXPECT_EQ(logCount("Offered the Viewer nothing: " + paused), 1u);
    // Anything offered before this ping would have arrived by its answer, so the single offer left
    // is the first one.
    ASSERT_TRUE(viewer.roundTrip(1));
    EXPECT_EQ(all<FileOffer>(viewer).size(), 1u);
}

TEST_F(Session, APausedSessionDoesNotLockWhenItEnds) {
    startServer();
    const Viewer viewer = connectTrusted(0);
    viewer.send(LockWhenDone{true});
    // The wish must be known to the host before the pause; otherwise the missing lock would prove
    // nothing about pausing.
    ASSERT_TRUE(viewer.roundTrip(1));
    server->queue().sync([&] { streams().pause("Sharing was stopped on this computer."); });
    viewer.send(Goodbye{});
    ASSERT_TRUE(serverEvents->waitFor<HostServer::ViewerDisconnected>());
    settle();
    EXPECT_EQ(logCount("Session over; lock after none: the Host ended it, or sharing was paused"), 1u);
    EXPECT_EQ(screenLock->locks.load(), 0);
}

TEST_F(Session, StreamStatusFromAnyQueueReachesTheApplication) {
    startServer();
    const Viewer viewer = connectTrusted(0);
    const StreamStatus status{2, 1280, 1024, 59.5, 12.25, 1};
    streams().streaming(status);  // from the test's own thread, as a pipeline queue would
    ASSERT_TRUE(serverEvents->waitFor<HostServer::Streaming>());
    EXPECT_EQ(serverEvents->all<HostServer::Streaming>().front().status, status);
}

TEST_F(Session, TheMacsPasteAndPointerReachTheCurrentViewer) {
    startServer();
    const Viewer viewer = connectTrusted(0);
    server->pasteOnMac();
    server->cursorMoved(Point{-5, -5});  // on no display: nothing is sent
    server->clipboardChanged(ClipboardContent{"from this computer", std::nullopt, false});
    const auto clipboard = viewer.waitFor<ClipboardContent>();
    ASSERT_TRUE(clipboard);
    EXPECT_EQ(clipboard->text, "from this computer");
    EXPECT_TRUE(all<CursorPosition>(viewer).empty());

    // Desktops here paste with Control+V; Super+V would open a desktop's notification list.
    using Key = std::pair<std::uint16_t, bool>;
    const std::vector<Key> keys = input->keys();
    // The search wants Control down directly followed by V down. The releases are checked on their
    // own, so their order is left open.
    const std::vector<Key> vWithControl{{KEY_LEFTCTRL, true}, {KEY_V, true}};
    EXPECT_NE(std::search(keys.begin(), keys.end(), vWithControl.begin(), vWithControl.end()), keys.end());
    EXPECT_NE(std::find(keys.begin(), keys.end(), Key{KEY_V, false}), keys.end());
    EXPECT_NE(std::find(keys.begin(), keys.end(), Key{KEY_LEFTCTRL, false}), keys.end());
    EXPECT_TRUE(std::none_of(keys.begin(), keys.end(), [](const Key& key) { return key.first == KEY_LEFTMETA; }));
}

TEST_F(Session, DisplayChangesReachTrustedViewersAndExclusionCompletes) {
    startServer();
    int completions = 0;
    // No Viewer is connected yet: the completion must come even when there is no capture to
    // change.
    server->setExcludedWindowIDs({7}, [&] { ++completions; });
    settle();
    EXPECT_EQ(completions, 1);

    const Viewer viewer = connectTrusted(0);
    // The set given before the Viewer came is handed to its stream control at the start.
    EXPECT_EQ(streams().excludedWindowIDs, (std::set<std::uint32_t>{7}));
    const std::vector<DisplayInfo> changed{displays[1]};
    server->setDisplays(changed);
    server->setExcludedWindowIDs({8, 9}, [&] { ++completions; });
    ASSERT_TRUE(viewer.roundTrip(1));
    settle();
    EXPECT_EQ(completions, 2);
    const auto lists = all<DisplayList>(viewer);
    // One list on becoming trusted and one for the change; leaving windows out sends none.
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[1].displays, changed);
}

TEST_F(Session, TheDisplayIsKeptAwakeOnlyWhileTrusted) {
    startServer();
    showInvitation();
    const Viewer stranger = dial(1);
    stranger.send(Hello{1, "Stranger"});
    ASSERT_TRUE(stranger.waitFor<HelloAck>());
    // The hold is taken away from the server queue, so a round trip alone would not show that it
    // was finished; `drain` waits for such work.
    drain();
    EXPECT_EQ(power->holdsTaken(), 0);
    EXPECT_EQ(power->activity(), 0);

    const Viewer viewer = connectTrusted(0);
    drain();
    EXPECT_EQ(power->holdsHeld(), 1);
    EXPECT_EQ(power->activity(), 1);
    // The connection is dropped without a `Goodbye`, and the hold must still be released.
    viewer.session->cancel();
    ASSERT_TRUE(serverEvents->waitFor<HostServer::ViewerDisconnected>());
    drain();
    EXPECT_EQ(power->holdsHeld(), 0);
}

// Holds the display as the fake does, once the test lets it: as an X server or logind slow to answer.
class SlowDisplayPower final : public desktop::DisplayPower::Platform {
public:
    explicit SlowDisplayPower(std::shared_ptr<FakeDisplayPower> counted) : counted_(std::move(counted)) {}

    void declareUserActivity(const std::string& reason) override { counted_->declareUserActivity(reason); }
    // Blocks the calling thread until the gate opens and only then asks the counting fake, so
    // `holdsTaken` stays at 0 while the gate is closed.
    std::unique_ptr<desktop::DisplayPower::Assertion> preventDisplaySleep(const std::string& reason) override {
        gate->wait();
        return counted_->preventDisplaySleep(reason);
    }

    const std::shared_ptr<Gate> gate = std::make_shared<Gate>();

private:
    std::shared_ptr<FakeDisplayPower> counted_;
};

class SlowDisplay : public Session {
protected:
    void adjust(SessionServices& services) override { services.displayPower = slow; }

    // Wraps the inherited `power`, so the counts read from `power` include what passes through
    // here.
    const std::shared_ptr<SlowDisplayPower> slow = std::make_shared<SlowDisplayPower>(power);
};

TEST_F(SlowDisplay, TakingTheHoldKeepsNoSessionWaitingAndItIsLetGoWhenTheSessionEnded) {
    // A failed assertion below must not leave the hold stuck, or the teardown waits for it forever.
    const std::shared_ptr<void> openedOnExit(nullptr, [gate = slow->gate](void*) { gate->open(); });
    startServer();
    const Viewer viewer = connectTrusted(0);
    // From here the hold is known to be stuck, so the answered ping shows that the server queue is
    // not waiting for it.
    slow->gate->waitUntilHeld();
    ASSERT_TRUE(viewer.roundTrip(1));

    viewer.session->cancel();
    ASSERT_TRUE(serverEvents->waitFor<HostServer::ViewerDisconnected>());
    // Opened only after the session has ended: the hold arrives with no session left to own it,
    // and must be let go at once. It is therefore counted as taken once and held zero times.
    slow->gate->open();
    drain();
    EXPECT_EQ(power->holdsTaken(), 1);
    EXPECT_EQ(power->holdsHeld(), 0);
}

// A chord of two modifiers and a key: six key messages 40 ms apart, then looks at 0.59 s and 1.24 s.
class ShortcutFollowing : public Session {
protected:
    // Leaves every test with the document as the only window, display 1 streamed, "selectDisplay
    // 1" as the first stream call and ping number 1 used up.
    void SetUp() override {
        Session::SetUp();
        windows->set({document});
        startServer();
        viewer.emplace(connectTrusted(0));
        viewer->send(SelectDisplay{1});
        ASSERT_TRUE(viewer->roundTrip(1));
    }

    // The Viewer goes before the base fixture takes down what it is connected to.
    void TearDown() override {
        viewer.reset();
        Session::TearDown();
    }

    // Returns once the host has handled the chord, so windows a test sets afterwards count as what
    // the chord opened. It uses ping number 2, so call it once per test.
    void pressChord() {
        viewer->send(Shortcut{KeyCode::space, KeyModifiers{KeyModifiers::command, KeyModifiers::option}});
        ASSERT_TRUE(viewer->roundTrip(2));
    }

    // Windows in global points: display 1 is (0, 0, 1920, 1080), display 2 (1920, 0, 1280, 1024).
    static ShortcutFocus::Window window(std::uint32_t id, int layer, Rect bounds, std::string owner = "Finder",
                                        std::int32_t pid = 4242) {
        return ShortcutFocus::Window{id, std::move(owner), pid, layer, bounds};
    }

    const ShortcutFocus::Window document = window(10, 0, Rect{100, 100, 800, 600});
    // Optional because a Viewer can be made only after `SetUp` has started the server.
    std::optional<Viewer> viewer;
};

TEST_F(ShortcutFollowing, ThePanelAChordOpensOnAnotherDisplayTakesTheStreamThereAtTheFirstLook) {
    // Host time flows with real time as well: the first look (after six keys 40 ms apart, and
    // 350 ms more) is not yet due only while the host's time since the chord is short of it, which
    // a busy machine may already have carried it past.
    const Duration chord = clock.now();
    pressChord();
    // The panel spans x 2260 to 2860, inside display 2, which runs from 1920 to 3200. Its layer of
    // 25 sets it apart from ordinary windows on layer 0.
    windows->set({window(20, 25, Rect{1920 + 340, 482, 600, 60}), document});
    advance(300ms);
    EXPECT_EQ(input->keys().size(), 6u);
    // Now 500 ms after the chord, short of the first look at 6 * 40 + 350 = 590 ms; the next step
    // makes it 800 ms.
    advance(200ms);
    const auto calls = streamCalls();
    if (clock.now() < chord + 590ms) {
        EXPECT_EQ(calls, (std::vector<std::string>{"selectDisplay 1"}));
    }
    advance(300ms);
    EXPECT_EQ(streamCalls(), (std::vector<std::string>{"selectDisplay 1", "selectDisplay 2"}));
    EXPECT_EQ(logCount("Following a shortcut to the display it opened on"), 1u);
    // Carries the time past the second look at 1.24 s, which must not select the display again.
    advance(1s);
    EXPECT_EQ(streamCalls(), (std::vector<std::string>{"selectDisplay 1", "selectDisplay 2"}));
}

// One case: `windows` is the whole list that replaces the document after the chord, and `what`
// names the case when its check fails.
struct AfterTheChord {
    const char* what;
    std::vector<ShortcutFocus::Window> windows;
    bool follows;
};

class WhatAChordLeaves : public ShortcutFollowing, public ::testing::WithParamInterface<AfterTheChord> {};

TEST_P(WhatAChordLeaves, OnlyANewPanelOrANewFrontWindowElsewhereIsFollowed) {
    pressChord();
    windows->set(GetParam().windows);
    // Past both looks, so a case that is not followed has been refused by each of them.
    advance(1500ms);
    const auto calls = streamCalls();
    // The selection made in `SetUp` is always the first call; following adds a second.
    EXPECT_EQ(calls.size(), GetParam().follows ? 2u : 1u) << GetParam().what;
    if (GetParam().follows) {
        EXPECT_EQ(calls.back(), "selectDisplay 2");
    }
}

const ShortcutFocus::Window onTheRight{30, "Notes", 77, 0, Rect{2000, 100, 700, 500}};

// The cases differ in one respect at a time where they can. The two panels share place and layer,
// but one is only 70 wide and the other, 600 wide, belongs to this process. Window 31 ends at x
// 450, so it stays on display 1. Window 32 starts at (3500, 2000), beyond display 2, which ends at
// x 3200 and y 1024.
INSTANTIATE_TEST_SUITE_P(
    Windows, WhatAChordLeaves,
    ::testing::Values(
        AfterTheChord{
            "nothing changed", {ShortcutFocus::Window{10, "Finder", 4242, 0, Rect{100, 100, 800, 600}}}, false},
        AfterTheChord{"a narrow panel",
                      {ShortcutFocus::Window{20, "Finder", 4242, 25, Rect{2300, 400, 70, 60}},
                       ShortcutFocus::Window{10, "Finder", 4242, 0, Rect{100, 100, 800, 600}}},
                      false},
        AfterTheChord{
            "a panel of the host itself",
            {ShortcutFocus::Window{20, "Amberglade", ShortcutFocus::ownProcessID(), 25, Rect{2300, 400, 600, 60}},
             ShortcutFocus::Window{10, "Finder", 4242, 0, Rect{100, 100, 800, 600}}},
            false},
        AfterTheChord{"another front window on the other display", {onTheRight}, true},
        AfterTheChord{"a new front window on the streamed display",
                      {ShortcutFocus::Window{31, "Notes", 77, 0, Rect{50, 50, 400, 300}}},
                      false},
        AfterTheChord{
            "a point on no display", {ShortcutFocus::Window{32, "Notes", 77, 0, Rect{3500, 2000, 400, 300}}}, false}));

TEST_F(ShortcutFollowing, ASessionClosedBeforeItsLooksIsNotFollowed) {
    pressChord();
    // This same window is followed in the cases above, so only the closed session can keep the
    // stream from moving.
    windows->set({onTheRight});
    viewer->send(Goodbye{});
    ASSERT_TRUE(viewer->waitClosed());
    advance(1500ms);
    // The close itself adds "stop"; a look that still ran afterwards would add a selection of
    // display 2.
    EXPECT_EQ(streamCalls(), (std::vector<std::string>{"selectDisplay 1", "stop"}));
}

}  // namespace
}  // namespace amberglade::testing
