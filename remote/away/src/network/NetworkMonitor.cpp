#include "amberglade/away/NetworkMonitor.h"

#include "network/RouteNetlink.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace amberglade::away {
namespace {

// The announcements themselves are not read: any of them means the state must be read anew. A wake-up
// reads at most this many before waiting again, so a flood cannot hold the queue.
constexpr int maximumReadsPerWake = 64;
constexpr std::size_t announcementBufferSize = 8192;

// The monitor's working part, shared with the callbacks it waits on, so that a monitor destroyed off
// its queue leaves them something safe to find.
class State : public std::enable_shared_from_this<State> {
public:
    using Handler = NetworkMonitor::Handler;

    explicit State(SerialQueue& queue) : queue_(SerialQueue::sharing(queue)), announcements_(queue_.executor()) {}

    SerialQueue& queue() { return queue_; }

    void start(Handler handler) {
        if (phase_ != Phase::idle) return;
        phase_ = Phase::running;
        handler_ = std::move(handler);
        // Listening first: a change that lands during the first reading is then not missed.
        listen();
        readAndReport();
    }

    void stop() {
        phase_ = Phase::over;
        handler_ = nullptr;
        if (pendingReading_) pendingReading_->cancel();
        pendingReading_.reset();
        boost::system::error_code ignored;
        announcements_.close(ignored);
    }

private:
    enum class Phase { idle, running, over };

    void listen() {
        const int listener = openRouteChangeListener();
        if (listener < 0) {
            Log::connection().error("Can't follow network changes: {}", std::strerror(errno));
            return;
        }
        boost::system::error_code error;
        announcements_.assign(listener, error);
        if (error) {
            ::close(listener);
            Log::connection().error("Can't follow network changes: {}", error.message());
            return;
        }
        awaitAnnouncements();
    }

    void awaitAnnouncements() {
        announcements_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                  [weak = weak_from_this()](const boost::system::error_code& error) {
                                      const auto self = weak.lock();
                                      if (self && !error) self->readAnnouncements();
                                  });
    }

    void readAnnouncements() {
        bool changed = false;
        for (int read = 0; read < maximumReadsPerWake; ++read) {
            const ssize_t length = ::recv(announcements_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (length > 0) {
                changed = true;
                continue;
            }
            if (length < 0 && errno == EINTR) continue;
            // The kernel dropped announcements it had no room for: what they said is unknown.
            if (length < 0 && errno == ENOBUFS) {
                changed = true;
                continue;
            }
            if (length < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                Log::connection().error("Stopped following network changes: {}", std::strerror(errno));
                if (changed) scheduleReading();
                return;
            }
            break;
        }
        if (changed) scheduleReading();
        awaitAnnouncements();
    }

    void scheduleReading() {
        if (pendingReading_) pendingReading_->cancel();
        pendingReading_ =
            queue_.asyncAfter(NetworkMonitor::quietPeriod, whileAlive(weak_from_this(), &State::readAndReport));
    }

    // The dumps wait on the kernel (up to a second each when a socket sticks), so they run on a
    // blocking thread; the reading comes back on the queue. One reading at a time: a change whose
    // quiet period ends while one runs makes that one stale, and a new one follows it.
    void readAndReport() {
        pendingReading_.reset();
        if (phase_ != Phase::running) return;
        if (reading_) {
            readAgain_ = true;
            return;
        }
        reading_ = true;
        queue_.runtime().runBlocking([self = shared_from_this()] {
            auto facts = readNetworkFacts();
            self->queue_.async([self, facts = std::move(facts)] { self->report(facts); });
        });
    }

    // A reading that fails counts as no network: nothing can be said to be usable.
    void report(const std::optional<NetworkFacts>& facts) {
        reading_ = false;
        if (std::exchange(readAgain_, false)) {
            readAndReport();
            return;
        }
        if (phase_ != Phase::running) return;
        if (!facts) Log::connection().error("Can't read the network's links, addresses and routes");
        NetworkPath path = facts ? facts->path() : NetworkPath{};
        if (reported_ == path) return;
        reported_ = path;
        // A copy: the handler may cancel the monitor, which lets go of `handler_`.
        const Handler handler = handler_;
        handler(path);
    }

    SerialQueue queue_;
    boost::asio::posix::stream_descriptor announcements_;
    std::array<std::uint8_t, announcementBufferSize> buffer_{};
    Phase phase_ = Phase::idle;
    Handler handler_;
    std::shared_ptr<WorkItem> pendingReading_;
    std::optional<NetworkPath> reported_;
    bool reading_ = false;
    bool readAgain_ = false;
};

class RouteNetworkMonitor final : public NetworkMonitor {
public:
    explicit RouteNetworkMonitor(SerialQueue& queue) : state_(std::make_shared<State>(queue)) {}
    ~RouteNetworkMonitor() override { cancel(); }

    void start(Handler handler) override {
        state_->queue().async(
            [state = state_, handler = std::move(handler)]() mutable { state->start(std::move(handler)); });
    }

    void cancel() override {
        if (state_->queue().isCurrent()) {
            state_->stop();
            return;
        }
        state_->queue().async([state = state_] { state->stop(); });
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<NetworkMonitor> makeNetworkMonitor(SerialQueue& queue) {
    return std::make_unique<RouteNetworkMonitor>(queue);
}

}  // namespace amberglade::away
