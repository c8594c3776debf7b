#pragma once

#include "QuicTestSupport.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/transport/MessageListener.h"
#include "amberglade/transport/MessageSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace amberglade::testing {

// Keeps every event a handler receives, for the test thread to wait on and read.
template <class Event>
class EventRecorder : public std::enable_shared_from_this<EventRecorder<Event>> {
public:
    std::function<void(const Event&)> handler() {
        return [self = this->shared_from_this()](const Event& event) {
            std::lock_guard lock(self->mutex_);
            self->events_.push_back(event);
            self->changed_.notify_all();
        };
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    template <class Case>
    std::vector<Case> all() const {
        std::vector<Case> found;
        for (const auto& event : events()) {
            if (const auto* match = std::get_if<Case>(&event)) found.push_back(*match);
        }
        return found;
    }

    // Waits until at least `count` events of this case arrived.
    template <class Case>
    bool waitFor(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t found = 0;
            for (const auto& event : events_) found += std::holds_alternative<Case>(event) ? 1 : 0;
            return found >= count;
        });
    }

    // Reads the events in place, for events too large to copy at every look (megabytes of video):
    // the queue that records waits meanwhile, so `read` must be quick.
    template <class Read>
    auto inspect(Read&& read) const {
        std::lock_guard lock(mutex_);
        return std::forward<Read>(read)(std::as_const(events_));
    }

    // Waits until `holds` is true of the events, asked in place again at each new event.
    bool waitUntil(const std::function<bool(const std::vector<Event>&)>& holds,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return holds(std::as_const(events_)); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

using SessionEvents = EventRecorder<transport::MessageSession::Event>;
using ListenerEvents = EventRecorder<transport::MessageListener::Event>;

// The messages among a session's events, in arrival order.
std::vector<Message> messagesOf(const SessionEvents& events);
// Waits until `count` messages arrived.
bool waitMessages(const SessionEvents& events, std::size_t count);

// A session with what it reported.
struct RecordedSession {
    std::shared_ptr<transport::MessageSession> session;
    std::shared_ptr<SessionEvents> events;
};

// A listener on a free loopback-reachable port with the host's identity, and a Viewer's identity
// to dial it with, on two queues of a runtime of their own.
class MessagingTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Lets closes and their packets settle, then stops the runtime so no work outlives the queues.
    void TearDown() override;

    static const identity::DeviceIdentity& hostIdentity();
    static const identity::DeviceIdentity& viewerIdentity();

    // Starts a listener on any port and waits until it is ready.
    void startListener();
    // The next session the listener hands out, started with a recorder.
    RecordedSession nextHostSession(bool start = true);
    // A Viewer's session dialing the listener on 127.0.0.1, pinning the host's key; started.
    RecordedSession dialViewer();

    // A raw QUIC connection to the listener presenting the Viewer's certificate, ready.
    std::pair<std::shared_ptr<transport::quic::Connection>, std::shared_ptr<ConnectionProbe>> dialRaw();
    // Opens a stream on a raw connection and reads it.
    std::shared_ptr<StreamReader> openRawStream(const std::shared_ptr<transport::quic::Connection>& connection);

    Runtime runtime{Runtime::Options{2, nullptr}};
    SerialQueue serverQueue{"com.brel.amberglade.test.server", runtime};
    SerialQueue clientQueue{"com.brel.amberglade.test.client", runtime};
    std::shared_ptr<transport::MessageListener> listener;
    std::shared_ptr<ListenerEvents> listenerEvents = std::make_shared<ListenerEvents>();
    std::uint16_t port = 0;

private:
    std::size_t sessionsTaken_ = 0;
};

// The one system bus address every test of this process sees: a socket path in a private folder,
// where no bus runs unless a test starts its own. The D-Bus library keeps the first address it
// reads for the life of the process, and no test may reach the machine's own bus.
const std::string& privateSystemBusSocket();

// Messages framed from everything a raw stream received so far.
std::vector<Message> framedMessages(const StreamReader& reader);

}  // namespace amberglade::testing
