/*
 * Runs a host server on virtual time and Viewers on real time inside one process, so that tests
 * can cross the host's deadlines without waiting for them. A ticker thread feeds elapsed real time
 * into the virtual clock, and the test's own jumps share a mutex with it. A test trusts devices,
 * starts the server, then dials, and checks what the Viewers received against the host's recorded
 * events and log. Teardown depends on its order: the server stops and its work finishes before the
 * runtimes stop and the leftover timers are run.
 */
#include "HostServerFixture.h"

#include "amberglade/core/BlockingWorker.h"
#include "amberglade/core/Log.h"
#include "amberglade/identity/P256PrivateKey.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::desktop;
using namespace amberglade::identity;
using namespace amberglade::session;
using namespace amberglade::transport;

// Each tick adds the real time measured since the last one, not a fixed millisecond, so a sleep
// that took 5 ms moves the clock by 5 ms.
FlowingClock::FlowingClock(VirtualClock& clock) : clock_(clock) {
    ticker_ = std::thread([this] {
        auto last = std::chrono::steady_clock::now();
        while (!stopping_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(advancing_);
            const auto now = std::chrono::steady_clock::now();
            // Held, time stands still, but what fell due at this very time (an acknowledgement or a
            // send the stack wants "now") still runs, as it would at once on a real clock.
            clock_.advance(held_ ? Duration::zero() : std::chrono::duration_cast<Duration>(now - last));
            // Updated while held too, so the time spent held is not made up after the release:
            // after 200 ms of holding, the next tick adds only what passed since the tick before
            // it.
            last = now;
        }
    });
}

FlowingClock::~FlowingClock() { stop(); }

// May be called again: the teardown stops the ticker first, and the destructor then finds nothing
// left to join.
void FlowingClock::stop() {
    stopping_ = true;
    if (ticker_.joinable()) ticker_.join();
}

// Taking the lock waits out a tick in progress, so the time read after this returns changes only
// by a jump.
void FlowingClock::hold() {
    std::lock_guard lock(advancing_);
    held_ = true;
}

void FlowingClock::release() {
    std::lock_guard lock(advancing_);
    held_ = false;
}

void FlowingClock::jump(Duration delta) {
    std::lock_guard lock(advancing_);
    clock_.advance(delta);
}

// The last error wins if several arrived. A close that never comes fails the test, but whatever
// was received is still searched.
std::optional<ErrorMessage> Viewer::closingError() const {
    EXPECT_TRUE(waitClosed());
    std::optional<ErrorMessage> error;
    for (const auto& message : messages()) {
        if (const auto* found = std::get_if<ErrorMessage>(&message)) error = *found;
    }
    return error;
}

// All messages received so far are searched, so the id must be new to this connection for its pong
// to prove anything.
bool Viewer::roundTrip(std::uint32_t id, std::chrono::milliseconds timeout) const {
    send(Ping{id, 1});
    return eventually(
        [&] {
            const auto arrived = messages();
            return std::any_of(arrived.begin(), arrived.end(), [&](const Message& message) {
                const auto* pong = std::get_if<Pong>(&message);
                return pong && pong->id == id;
            });
        },
        timeout);
}

void HostServerTest::SetUp() {
    privateSystemBusSocket();
    Log::startRecording();
}

void HostServerTest::TearDown() {
    {
        // The stream control factory writes this under the same mutex.
        std::lock_guard lock(*streamMutex);
        lastStreams->reset();
    }
    if (server) server->queue().sync([this] { server->stop(); });
    // Captures stop on workers' threads; they must end while what they touch still exists.
    BlockingWorker::waitForAll();
    // Empty blocks wait for what was queued earlier, while both runtimes can still run it.
    viewerQueue.sync([] {});
    if (server) server->queue().sync([] {});
    hostRuntime.io().stop();
    viewerRuntime.io().stop();
    // The host's pending timers hold connections; they must go while the runtime can still take
    // their sockets apart, so they are run over now and their work dropped with the runtime.
    flowing.stop();
    // The ticker has been joined, so this advance needs no lock.
    clock.advance(std::chrono::hours(24));
    Log::stopRecording();
}

const DeviceIdentity& HostServerTest::hostIdentity() {
    static const DeviceIdentity identity(P256PrivateKey::generateCompactRepresentable(), "Amberglade Host");
    return identity;
}

// Devices 0 to 5 exist; any other number throws. The keys stay the same for the whole process, so
// a device can be trusted by its hash before it dials.
const DeviceIdentity& HostServerTest::viewerIdentity(int device) {
    static const std::vector<DeviceIdentity> identities = [] {
        constexpr int devices = 6;
        std::vector<DeviceIdentity> made;
        made.reserve(devices);
        for (int i = 0; i < devices; ++i) made.emplace_back(P256PrivateKey::generateCompactRepresentable(), "Viewer");
        return made;
    }();
    return identities.at(static_cast<std::size_t>(device));
}

// The wake targets and the stream control factory are copied here and must be set before. A failed
// wait returns from this method only, leaving the port at 0.
void HostServerTest::startServer() {
    SessionServices services{
        .makeInputDevice = [device = input] { return device; },
        .mayPostEvents = [allowed = mayPostEvents] { return allowed->load(); },
        .displayPower = power,
        .wakeTargets = [targets = wakeTargets] { return targets; },
        .downloadsFolder = [] { return std::optional<std::filesystem::path>(); },
        .makeStreamControl =
            [calls = streamLog, mutex = streamMutex, last = lastStreams,
             factory = streamControlFactory](StreamControl::Session session) -> std::shared_ptr<StreamControl> {
            {
                std::lock_guard lock(*mutex);
                *last = session;
            }
            // The session is moved away here, so the copy for the test has to be made first.
            if (factory) return factory(std::move(session));
            return std::make_shared<RecordingStreams>(calls, mutex);
        },
        .screenLock = screenLock,
        .onScreenWindows = [list = windows] { return list->get(); },
    };
    // Comes after the fakes are filled in, so that a test's replacements win.
    adjust(services);
    server = HostServer::make(
        HelloAck{1, hostID, "Test Mac"}, hostIdentity(), trustStore,
        [this, record = serverEvents->handler()](const HostServer::Event& event) {
            // The hook finishes before the event is recorded, so a test that has waited for the
            // event also sees what the hook did.
            if (onServerEvent) onServerEvent(event);
            record(event);
        },
        hostRuntime, services);
    server->start(displays);
    ASSERT_TRUE(serverEvents->waitFor<HostServer::Listening>());
    port = serverEvents->all<HostServer::Listening>().front().port;
}

Viewer HostServerTest::dial(int device, const std::string& host) {
    Viewer viewer{nullptr, std::make_shared<SessionEvents>()};
    viewer.session = MessageSession::dial(quic::Endpoint{boost::asio::ip::make_address(host), port},
                                          viewerIdentity(device), std::set<Bytes>{hostIdentity().publicKeyHash()},
                                          MessageSession::defaultServiceClass, false, viewerQueue);
    viewer.session->start(viewer.events->handler());
    // Messages sent before the control stream exists are dropped; a refused Viewer never gets one.
    EXPECT_TRUE(eventually([&] { return !viewer.events->all<MessageSession::Ready>().empty() || viewer.isClosed(); }));
    return viewer;
}

// The connections are counted before dialing, so an earlier Viewer's event cannot pass for this
// one: with one recorded, it waits for the second.
Viewer HostServerTest::connectTrusted(int device) {
    const std::size_t connected = serverEvents->all<HostServer::ViewerConnected>().size();
    Viewer viewer = dial(device);
    viewer.send(Hello{1, "Viewer " + std::to_string(device)});
    EXPECT_TRUE(viewer.waitFor<HelloAck>());
    EXPECT_TRUE(serverEvents->waitFor<HostServer::ViewerConnected>(connected + 1));
    return viewer;
}

void HostServerTest::trust(int device) {
    trustStore->add(TrustStore::Peer{viewerIdentity(device).publicKeyHash(), "Viewer " + std::to_string(device),
                                     std::nullopt, Date::now()});
}

PairingInvitation HostServerTest::showInvitation() {
    auto invitation = PairingInvitation::make(hostID, "Test Mac", hostIdentity().publicKeyHash());
    server->setInvitation(invitation);
    settle();
    return invitation;
}

// Each pass waits for what was queued before it. Three passes cover work that queues more work: if
// A queues B and B queues C, they finish by the first, second and third pass.
void HostServerTest::settle() {
    for (int i = 0; i < 3; ++i) server->queue().sync([] {});
}

void HostServerTest::drain() {
    // Twice: a task's hop back may start another task (a failed move makes a new pipeline).
    for (int round = 0; round < 2; ++round) {
        settle();
        BlockingWorker::waitForAll();
    }
    settle();
}

// A delay of 1.2 s becomes steps of 500, 500 and 200 ms, so repeating checks run near their due
// times. Unless the clock is held, real time is added on top.
void HostServerTest::advance(Duration delay) {
    constexpr Duration step = std::chrono::milliseconds(500);
    while (delay > Duration::zero()) {
        const Duration now = std::min(step, delay);
        flowing.jump(now);
        settle();
        delay -= now;
    }
}

void HostServerTest::advanceTo(Duration hostTime) {
    if (const Duration now = clock.now(); hostTime > now) advance(hostTime - now);
}

std::vector<std::string> HostServerTest::streamCalls() const {
    std::lock_guard lock(*streamMutex);
    return *streamLog;
}

// The whole text must match, and counting starts with the recording in the setup.
std::size_t HostServerTest::logCount(const std::string& message) const {
    const auto records = Log::recorded();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(),
                                                  [&](const LogRecord& record) { return record.message == message; }));
}

// The count is a total for the test, not the number of new messages: waiting for a fourth
// connection takes 4.
bool HostServerTest::waitLog(const std::string& message, std::size_t count) const {
    return eventually([&] { return logCount(message) >= count; });
}

}  // namespace amberglade::testing
