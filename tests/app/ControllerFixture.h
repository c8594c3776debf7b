/*
 * Fakes for what the host controller depends on, and the fixture that wires them together. Most
 * fakes record the calls they get and answer from plain fields that a test sets. Control also runs
 * the other way: the server maker and the away maker keep the callbacks the controller passed in,
 * and tests call them to play the server or the away host. The fixture shares ownership of the
 * fakes, so their records can still be read after the controller is gone.
 */
#pragma once

#include "FakeClipboard.h"
#include "ScriptedPointerSampler.h"
#include "amberglade/app/HostController.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/core/VirtualClock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace amberglade::testing {

// What the controller asked of its server.
struct FakeServer final : app::Server {
    // Counts and lists grow for as long as the fake lives and are not reset here, so a test that
    // makes a second controller on the same fakes sees the sums of both.
    int starts = 0;
    int stops = 0;
    int endSessions = 0;
    int pastes = 0;
    std::vector<std::vector<DisplayInfo>> displayUpdates;
    std::vector<std::optional<identity::PairingInvitation>> invitations;
    std::vector<Bytes> forgotten;
    std::vector<std::set<std::uint32_t>> exclusions;
    // Kept uncalled, at the same index as the set in `exclusions`, so a test decides when the
    // server has finished excluding the windows.
    std::vector<std::function<void()>> exclusionCompletions;
    std::vector<Point> cursorMoves;
    std::vector<std::string> copies;
    // Guards `offers` and `offerResult`, which a worker thread reaches. The other records have no
    // lock.
    std::mutex offersMutex;
    std::vector<std::vector<std::filesystem::path>> offers;
    // What each offer comes to, told to the offer's `done`.
    OfferResult offerResult{OfferResult::Outcome::offered, "Kitchen iPad"};

    void start(std::vector<DisplayInfo>) override { ++starts; }
    void stopAndWait() override { ++stops; }
    void setDisplays(std::vector<DisplayInfo> displays) override { displayUpdates.push_back(std::move(displays)); }
    void endSession() override { ++endSessions; }
    void cursorMoved(Point global) override { cursorMoves.push_back(global); }
    void cursorChanged(CursorImage) override {}
    // Only the text is kept; a test can't see from here whether rich text came with it.
    void clipboardChanged(ClipboardContent content) override { copies.push_back(std::move(content.text)); }
    // Files are offered from a worker thread.
    void offerCopiedFiles(std::vector<std::filesystem::path> files, OfferDone done) override {
        // The result is copied under the lock and `done` is called after the lock is released, so
        // `done` may call offersSoFar() or setOfferResult() without blocking on a mutex its own
        // thread holds.
        OfferResult result;
        {
            std::lock_guard lock(offersMutex);
            offers.push_back(std::move(files));
            result = offerResult;
        }
        if (done) done(result);
    }
    void setOfferResult(OfferResult result) {
        std::lock_guard lock(offersMutex);
        offerResult = std::move(result);
    }
    // Returns a copy, so the caller can walk it while a worker adds another offer.
    std::vector<std::vector<std::filesystem::path>> offersSoFar() {
        std::lock_guard lock(offersMutex);
        return offers;
    }
    void setInvitation(std::optional<identity::PairingInvitation> invitation) override {
        invitations.push_back(std::move(invitation));
    }
    void forgetDevice(Bytes keyHash) override { forgotten.push_back(std::move(keyHash)); }
    void setExcludedWindowIDs(std::set<std::uint32_t> windowIDs, std::function<void()> then) override {
        exclusions.push_back(std::move(windowIDs));
        exclusionCompletions.push_back(std::move(then));
    }
    void pasteOnMac() override { ++pastes; }
    std::vector<std::uint16_t> networkChanges;
    void viewerChangedNetwork(std::uint16_t loopbackPort) override { networkChanges.push_back(loopbackPort); }
};

struct FakeServerMaker final : app::ServerMaker {
    // Each make() hands out this one server, so a test can hold on to it before and after the
    // controller asks for it.
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::optional<HelloAck> hello;
    // Where the server adds the devices that pair.
    std::shared_ptr<identity::TrustStore> trust;
    // Empty until the controller asks for a server, which is how emit() and the tests tell whether
    // one was made. A later make() replaces it.
    app::Server::Handler onEvent;

    std::shared_ptr<app::Server> make(HelloAck identity, identity::DeviceIdentity,
                                      std::shared_ptr<identity::TrustStore> store,
                                      app::Server::Handler handler) override {
        hello = std::move(identity);
        trust = std::move(store);
        onEvent = std::move(handler);
        return server;
    }
};

// One away host the controller made; it reports `off` when stopped, as the real one does.
struct FakeAway final : app::Away {
    std::uint16_t listenerPort = 0;
    app::AwayEvents events;
    int starts = 0;
    int stops = 0;
    // Filled in by the test, keyed by loopback port. A port that is not in the map has no known
    // path.
    std::map<std::uint16_t, connectivity::PathKind> paths;

    void start() override { ++starts; }
    // The off report is made inside this call, before stop() returns, so the controller's callback
    // runs while the controller is still stopping the host. A second stop would report off again.
    void stop() override {
        ++stops;
        events.stateChanged(away::AwayState::off);
    }
    std::optional<connectivity::PathKind> path(std::uint16_t loopbackPort) override {
        const auto found = paths.find(loopbackPort);
        if (found == paths.end()) return std::nullopt;
        return found->second;
    }
};

struct FakeAwayMaker final : app::AwayMaker {
    // Keeps stopped hosts alive too, oldest first, so a test can count the stops of a replaced one
    // or send late reports through it.
    std::vector<std::shared_ptr<FakeAway>> made;

    std::shared_ptr<app::Away> make(identity::DeviceIdentity, std::uint16_t listenerPort,
                                    app::AwayEvents events) override {
        auto away = std::make_shared<FakeAway>();
        away->listenerPort = listenerPort;
        away->events = std::move(events);
        made.push_back(away);
        return away;
    }
    // The newest one, running or not.
    FakeAway& last() { return *made.back(); }
};

struct FakeStayAwake final : app::StayAwake {
    // The history shows a brief switch off and on again, which `enabled` alone would hide.
    std::vector<bool> calls;
    bool enabled = false;
    void setEnabled(bool on) override {
        calls.push_back(on);
        enabled = on;
    }
};

struct FakeAccess final : desktop::DesktopAccess {
    bool capture = true;
    bool posting = true;
    desktop::SystemService avahi = desktop::SystemService::runs;
    bool canCaptureScreens() override { return capture; }
    bool canPostEvents() override { return posting; }
    desktop::SystemService localNetworkService() override { return avahi; }
};

struct FakeLoginItem final : desktop::LoginItem {
    bool enabled = false;
    std::optional<std::string> failure;
    Status status() const override { return enabled ? Status::enabled : Status::notRegistered; }
    void setEnabled(bool on) override {
        // Throws before touching `enabled`, so a failed change leaves the status as it was.
        if (failure) throw desktop::LoginItemError(*failure);
        enabled = on;
    }
};

struct FakeInventory final : app::DesktopInventory {
    std::vector<DisplayInfo> screens;
    std::vector<std::string> ipv4{"192.0.2.10"};
    std::vector<DisplayInfo> displays() override { return screens; }
    std::vector<std::string> addresses() override { return ipv4; }
};

struct FakeCurtain final : desktop::PrivacyCurtain {
    // Tests also write this field directly, to act as if something outside the controller had put
    // the screens back.
    bool down = false;
    bool revealed = false;
    int lowers = 0;
    int lifts = 0;
    // What each `lower` leaves visible.
    std::vector<desktop::UncoveredScreen> uncovered;
    std::set<std::uint32_t> lower(const std::optional<std::string>&) override {
        ++lowers;
        down = true;
        revealed = false;
        // Fixed window ids, which tests look for again in the server's `exclusions`. They come
        // back even when `uncovered` names screens that stayed visible.
        return {7, 9};
    }
    void reveal() override { revealed = true; }
    void lift() override {
        // Counted even when the curtain is already up, so a repeated attempt to lift shows.
        ++lifts;
        down = false;
    }
    bool isDown() const override { return down; }
    std::vector<desktop::UncoveredScreen> uncoveredScreens() const override { return uncovered; }
};

struct FakeInputBlock final : desktop::LocalInputBlock {
    bool active = false;
    int starts = 0;
    bool start() override {
        ++starts;
        active = true;
        return true;
    }
    void stop() override { active = false; }
};

struct FakeSpeakers final : app::Speakers {
    bool silenced = false;  // what the owner last said
    bool silent = false;    // what the outputs are now
    int leftoversRestored = 0;
    // Changes only the wish. `silent` follows silence() and restore(), so a test notices a
    // controller that records the wish but leaves the outputs alone, or the reverse.
    void setSilenced(bool value) override { silenced = value; }
    void silence() override { silent = true; }
    void restore() override { silent = false; }
    void restoreLeftovers() override { ++leftoversRestored; }
};

struct FakeProcess final : app::AppProcess {
    std::optional<std::string> failure;
    int relaunches = 0;
    int terminations = 0;
    void relaunch() override {
        // The attempt is counted before it can fail. Without a failure the call simply returns and
        // the test process goes on.
        ++relaunches;
        if (failure) throw std::runtime_error(*failure);
    }
    void terminate() override { ++terminations; }
};

// A controller on fakes, a keychain and settings in a folder of the test's own, and a main queue
// driven by the test on a virtual clock.
class ControllerFixture : public ::testing::Test {
protected:
    // Only prepares the folder; no controller exists until make(), which leaves room to pair
    // devices and change settings first.
    ControllerFixture();
    ~ControllerFixture() override;

    // Builds the controller from the fakes as they are set now.
    void make();
    void makeAndStart();
    // Delivers the event as the server would, from its queue, and lets the hop run.
    void emit(const app::Server::Event& event);
    // Runs what is queued on the main queue without moving the clock.
    void settle();
    // Moves the virtual clock, settling along the way and once more at the end, so a 35 second
    // timer costs no real waiting.
    void advance(Duration delay);
    // A paired device in the keychain the controller reads.
    identity::TrustStore::Peer pairDevice(const std::string& name);

    std::filesystem::path folder;
    // Declared before `main`, which keeps its address, so the clock is built first and destroyed
    // last.
    VirtualClock clock;
    MainQueue main{[] {}, &clock};
    std::shared_ptr<FakeServerMaker> serverMaker = std::make_shared<FakeServerMaker>();
    std::shared_ptr<FakeAccess> access = std::make_shared<FakeAccess>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<FakeInventory> inventory = std::make_shared<FakeInventory>();
    std::shared_ptr<FakeClipboard> pasteboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeCurtain> curtain = std::make_shared<FakeCurtain>();
    std::shared_ptr<FakeInputBlock> inputBlock = std::make_shared<FakeInputBlock>();
    std::shared_ptr<FakeSpeakers> speakers = std::make_shared<FakeSpeakers>();
    std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>();
    std::shared_ptr<FakeAwayMaker> awayMaker = std::make_shared<FakeAwayMaker>();
    // Off: the build names no rendezvous service, so the controller gets no away maker.
    bool rendezvousService = true;
    std::shared_ptr<FakeStayAwake> stayAwake = std::make_shared<FakeStayAwake>();
    bool wayland = false;
    std::string hostName = "Studio";
    // Reaches the controller's keychain only; pairDevice() opens its own without it and can still
    // store a device while faults are set.
    identity::Keychain::FaultHook keychainFaults;
    std::shared_ptr<ScriptedPointer> pointer = std::make_shared<ScriptedPointer>(ScriptedPointer{Point{10, 20}});
    int leftoverRestores = 0;
    // Null until make(). Tests reset it early to see what happens to callbacks that outlive the
    // controller.
    std::shared_ptr<app::HostController> host;
};

}  // namespace amberglade::testing
