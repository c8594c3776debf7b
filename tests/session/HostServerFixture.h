#pragma once

#include "CountingScreenLock.h"
#include "FakeDisplayPower.h"
#include "MessagingTestSupport.h"
#include "RecordingInputDevice.h"
#include "RecordingStreams.h"
#include "WindowList.h"

#include "amberglade/core/SerialQueue.h"
#include "amberglade/core/VirtualClock.h"
#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/identity/TrustStore.h"
#include "amberglade/session/HostServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace amberglade::testing {

// One Viewer on its own real-time queue.
struct Viewer {
    std::shared_ptr<transport::MessageSession> session;
    std::shared_ptr<SessionEvents> events;

    void send(const Message& message) const { session->send(message); }
    std::vector<Message> messages() const { return messagesOf(*events); }
    // Waits for the first message of that type.
    template <class T>
    std::optional<T> waitFor() const {
        std::optional<T> found;
        eventually([&] {
            for (const auto& message : messages()) {
                if (const auto* match = std::get_if<T>(&message)) {
                    found = *match;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    bool waitClosed() const { return events->waitFor<transport::MessageSession::Closed>(); }
    bool isClosed() const { return !events->all<transport::MessageSession::Closed>().empty(); }
    // Waits for the close; the reason the host gave before it closed the connection, if any.
    std::optional<ErrorMessage> closingError() const;
    // Sends a ping and waits for its pong: everything sent before has been handled by the host.
    bool roundTrip(std::uint32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
};

using ServerEvents = EventRecorder<session::HostServer::Event>;

// Moves a virtual clock along with real time, so the host's QUIC timers (acknowledgement delays,
// pacing) run as they would, and lets the test jump it forward by whole seconds at once.
class FlowingClock {
public:
    explicit FlowingClock(VirtualClock& clock);
    ~FlowingClock();
    FlowingClock(const FlowingClock&) = delete;
    FlowingClock& operator=(const FlowingClock&) = delete;

    void jump(Duration delta);
    // While held, only jumps move the clock, so a test can stand at an exact time however slowly
    // the machine runs.
    void hold();
    void release();
    // Stops following real time; pending timers stay until advanced over.
    void stop();

private:
    VirtualClock& clock_;
    // One advance at a time, so time never runs backward.
    std::mutex advancing_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> held_{false};
    std::thread ticker_;
};

// A host server on a runtime of flowing virtual time, listening on loopback, and Viewers dialing it
// on a runtime of real time. A test jumps the host's time over its deadlines in steps, letting the
// server queue catch up after each.
class HostServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static const identity::DeviceIdentity& hostIdentity();
    // Distinct Viewer devices, made once per process.
    static const identity::DeviceIdentity& viewerIdentity(int device);

    // Runs the host and waits until it listens.
    void startServer();
    // `host` is the host's loopback address to dial: each one is a different source address to it.
    Viewer dial(int device = 0, const std::string& host = "127.0.0.1");
    // Greets with version 1 and waits for the host's answer.
    Viewer connectTrusted(int device = 0);
    void trust(int device);
    identity::PairingInvitation showInvitation();

    // Moves the host's time forward in steps, letting the server queue catch up after each.
    void advance(Duration delay);
    // Moves the host's time on to `hostTime`, as `advance` does; nothing when it is there already.
    void advanceTo(Duration hostTime);
    void settle();
    // Settles the server queue, waits for every task, settles what they queued, and once more.
    void drain();

    std::vector<std::string> streamCalls() const;
    std::size_t logCount(const std::string& message) const;
    bool waitLog(const std::string& message, std::size_t count = 1) const;

    VirtualClock clock;
    FlowingClock flowing{clock};
    Runtime hostRuntime{Runtime::Options{2, &clock}};
    Runtime viewerRuntime{Runtime::Options{2, nullptr}};
    SerialQueue viewerQueue{"com.brel.amberglade.test.viewer", viewerRuntime};

    std::shared_ptr<identity::TrustStore> trustStore =
        std::make_shared<identity::TrustStore>(identity::TrustStore::Storage::memory());
    std::shared_ptr<FakeDisplayPower> power = std::make_shared<FakeDisplayPower>();
    std::shared_ptr<RecordingInputDevice> input =
        std::make_shared<RecordingInputDevice>(std::chrono::milliseconds(400));
    std::shared_ptr<CountingScreenLock> screenLock = std::make_shared<CountingScreenLock>();
    std::shared_ptr<std::atomic<bool>> mayPostEvents = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::vector<std::string>> streamLog = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> streamMutex = std::make_shared<std::mutex>();
    // The last stream control a session made, with what it was given.
    std::shared_ptr<std::optional<session::StreamControl::Session>> lastStreams =
        std::make_shared<std::optional<session::StreamControl::Session>>();
    std::vector<WakeTarget> wakeTargets;
    std::shared_ptr<WindowList> windows = std::make_shared<WindowList>();

    const Uuid hostID = Uuid::random();
    const std::vector<DisplayInfo> displays{
        DisplayInfo{1, "Left", {0, 0, 1920, 1080}, 1920, 1080, true, std::nullopt},
        DisplayInfo{2, "Right", {1920, 0, 1280, 1024}, 1280, 1024, false, std::nullopt},
    };
    std::shared_ptr<ServerEvents> serverEvents = std::make_shared<ServerEvents>();
    // Lets a test hand the server real platform pieces in place of the fakes.
    virtual void adjust(session::SessionServices&) {}

    // Stands in for the recording stream control when set before `startServer`.
    session::StreamControl::Factory streamControlFactory;
    // Runs on the server queue for each event, before it is recorded.
    std::function<void(const session::HostServer::Event&)> onServerEvent;
    std::shared_ptr<session::HostServer> server;
    std::uint16_t port = 0;
};

}  // namespace amberglade::testing
