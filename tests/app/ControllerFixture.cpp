/*
 * Sets up, drives and tears down a host controller that runs on fakes. make() gathers the fakes
 * and a folder private to the test into the controller's services, and emit(), settle() and
 * advance() push work through the main queue, which runs only when the test pumps it. Fakes, flags
 * and stored devices have to be in place before make(), since that call hands them over.
 */
#include "ControllerFixture.h"

#include "amberglade/app/Settings.h"
#include "amberglade/identity/Keychain.h"

#include <unistd.h>

namespace amberglade::testing {

ControllerFixture::ControllerFixture() {
    folder = std::filesystem::temp_directory_path() / ("amberglade-controller-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left under the same process id and test name would bring old keys and settings into
    // this run.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
}

ControllerFixture::~ControllerFixture() {
    // The controller goes first, then the work it left queued runs while the fakes still exist,
    // and the folder goes last.
    host.reset();
    main.runPending();
    std::filesystem::remove_all(folder);
}

void ControllerFixture::make() {
    app::HostServices services{identity::Keychain(folder / "keychain", keychainFaults)};
    services.settings = std::make_shared<app::Settings>(folder / "settings.json");
    services.serverMaker = serverMaker;
    services.access = access;
    services.isWaylandSession = wayland;
    services.loginItem = loginItem;
    services.inventory = inventory;
    services.pasteboard = pasteboard;
    // The same fake takes the controller's writes and serves its reads, so the controller meets
    // its own writes again.
    services.clipboardReader = pasteboard;
    services.pointer = std::make_unique<ScriptedPointerSampler>(pointer);
    services.curtain = curtain;
    services.inputBlock = inputBlock;
    services.speakers = speakers;
    services.process = process;
    if (rendezvousService) services.awayMaker = awayMaker;
    services.stayAwake = stayAwake;
    services.restoreLeftoverPrivacy = [this] {
        ++leftoverRestores;
        return desktop::LeftoverPrivacy{};
    };
    services.hostName = hostName;
    host = app::HostController::make(std::move(services), main.queue());
}

void ControllerFixture::makeAndStart() {
    make();
    host->start();
    settle();
}

void ControllerFixture::emit(const app::Server::Event& event) {
    // ASSERT_TRUE leaves only emit(), so the calling test goes on after this failure.
    ASSERT_TRUE(serverMaker->onEvent) << "no server was made";
    serverMaker->onEvent(event);
    settle();
}

void ControllerFixture::settle() { main.runPending(); }

void ControllerFixture::advance(Duration delay) {
    clock.advance(delay, [this] { settle(); });
    settle();
}

identity::TrustStore::Peer ControllerFixture::pairDevice(const std::string& name) {
    identity::TrustStore store(identity::TrustStore::Storage::keychain("com.brel.amberglade.host.trust",
                                                                       identity::Keychain(folder / "keychain")));
    // The key hash is 32 bytes of the name's length: "Phone" gives 32 fives. Names of equal length
    // therefore share a hash and would be the same key.
    identity::TrustStore::Peer peer{Bytes(32, static_cast<std::uint8_t>(name.size())), name, std::nullopt,
                                    identity::Date::now()};
    store.add(peer);
    return peer;
}

}  // namespace amberglade::testing
