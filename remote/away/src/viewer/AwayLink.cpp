/*
 * Holds a path found by the dial together with its proxy, and starts a search for a new one when
 * the agent reports a loss, the first network interface changes or the owner asks. The restart,
 * network and handler state belongs to queue_, so public calls that touch it and callbacks from
 * other queues hop there first. Handlers hold the link weakly, while a running search holds it
 * strongly. After close() no further search starts.
 */
#include "amberglade/away/AwayLink.h"

#include "amberglade/core/WhileAlive.h"

#include <boost/asio/strand.hpp>

#include <algorithm>

namespace amberglade::away {

using connectivity::PathAgent;

std::shared_ptr<AwayLink> AwayLink::make(std::shared_ptr<PathAgent> agent, std::shared_ptr<LoopbackProxy> proxy,
                                         std::optional<Dialing> dialing, std::string session,
                                         std::unique_ptr<NetworkMonitor> monitor, AwayDialer::Report report,
                                         Runtime& runtime) {
    // The agent is copied, not moved, because its loss handler is set below. The handlers are
    // attached only after construction, as they need a weak pointer to a link that is already
    // shared.
    auto link = std::make_shared<AwayLink>(Private{}, agent, std::move(proxy), std::move(dialing), std::move(session),
                                           std::move(monitor), std::move(report), runtime);
    const std::weak_ptr<AwayLink> weak = link;
    // The handlers reach the link's queue through a handle of their own, so that the agent's queue
    // and the monitor's never hold the link, and never let it go there, only to queue onto it.
    const std::shared_ptr<SerialQueue> linkQueue(new SerialQueue(SerialQueue::sharing(link->queue_)));
    agent->setLossHandler([weak, linkQueue](PathAgent::Loss loss) {
        linkQueue->async([weak, reason = std::string(PathAgent::text(loss))] {
            if (const auto self = weak.lock()) self->restart(reason);
        });
    });
    if (link->network_) {
        // The monitor may have been made for another queue than the link's, which did not exist yet.
        link->network_->start([weak, linkQueue](const NetworkPath& path) {
            // A report already on the link's queue is handled at once; one from another queue has
            // to hop first.
            if (linkQueue->isCurrent()) {
                if (const auto self = weak.lock()) self->networkChanged(path);
                return;
            }
            linkQueue->async(whileAlive(weak, &AwayLink::networkChanged, path));
        });
    }
    return link;
}

// port_ must stay declared ahead of proxy_: members initialise in declaration order, and the port
// is read before the proxy is moved away.
AwayLink::AwayLink(Private, std::shared_ptr<PathAgent> agent, std::shared_ptr<LoopbackProxy> proxy,
                   std::optional<Dialing> dialing, std::string session, std::unique_ptr<NetworkMonitor> monitor,
                   AwayDialer::Report report, Runtime& runtime)
    : port_(proxy->port()),
      agent_(std::move(agent)),
      proxy_(std::move(proxy)),
      dialing_(std::move(dialing)),
      session_(std::move(session)),
      queue_("com.brel.amberglade.link", runtime),
      network_(std::move(monitor)),
      reportHandler_(std::move(report)) {}

// A search holds the link while it runs, so none is left to stop here; the monitor stops as it goes.
AwayLink::~AwayLink() = default;

Awaitable<PathAgent::Status> AwayLink::status() { return agent_->status(); }

// Goes straight to the agent, not through queue_, and drops the agent's second argument. The
// handler must not be empty, since it is called without a check.
void AwayLink::onPath(std::function<void(Path)> handler) {
    agent_->setPathHandler(
        [handler = std::move(handler)](Path path, const std::optional<std::string>&) { handler(path); });
}

Awaitable<std::optional<std::string>> AwayLink::lastRestartReason() {
    return onQueue(queue_, [self = shared_from_this()] { return self->lastRestartReason_; });
}

// Takes effect once the queue gets to it, so a restart that began earlier isn't announced to the
// new handler.
void AwayLink::setRestartHandler(std::function<void(bool searching)> handler) {
    queue_.async([weak = weak_from_this(), handler = std::move(handler)] {
        if (const auto self = weak.lock()) self->restartHandler_ = handler;
    });
}

void AwayLink::setReportHandler(AwayDialer::Report handler) {
    queue_.async([weak = weak_from_this(), handler = std::move(handler)] {
        if (const auto self = weak.lock()) self->reportHandler_ = handler;
    });
}

void AwayLink::restart() {
    queue_.async([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->restart("asked to");
    });
}

void AwayLink::close() {
    // Holds the link strongly, unlike the setters, so the teardown still runs when the caller
    // drops the last reference right after this call. For the same reason it can't be called from
    // the destructor.
    queue_.async([self = shared_from_this()] {
        self->isClosed_ = true;
        if (self->restarting_) self->restarting_->cancel();
        self->restarting_.reset();
        self->restartHandler_ = nullptr;
        if (self->network_) self->network_->cancel();
        self->proxy_->close();
        self->agent_->close();
    });
}

void AwayLink::restart(const std::string& reason) {
    // One search at a time: a reason that arrives during a search is dropped, not queued. A link
    // made without dialing details can't search at all. Runs on queue_, like the other private
    // steps that touch this state.
    if (isClosed_ || restarting_ || !dialing_) return;
    lastRestartReason_ = reason;
    if (restartHandler_) restartHandler_(true);
    restarting_ = std::make_shared<Cancellation>();
    // The search runs on a strand of its own rather than on queue_.
    spawnDetached(boost::asio::make_strand(queue_.runtime().io()), search(shared_from_this(), *dialing_, restarting_),
                  "searching for a new path from away");
}

// The first report only sets the baseline. After "en0", a second "en0" does nothing and "en1"
// restarts. Losing the network doesn't restart but clears the name, so "en0", none, "en0" restarts
// on the last report, even though the interface is the same.
void AwayLink::networkChanged(const NetworkPath& path) {
    std::optional<std::string> name;
    if (path.satisfied && !path.interfaces.empty()) name = path.interfaces.front();
    if (!hasSeenNetwork_) {
        // What the network looked like when the dial ended, whichever interface the dial used.
        hasSeenNetwork_ = true;
    } else if (name && name != interface_) {
        restart("the network changed to " + *name);
    }
    // Stored after the comparison above, which needs the former name.
    interface_ = name;
    interfaces_ = path.satisfied ? path.interfaces : std::vector<std::string>{};
}

std::optional<std::set<std::string>> AwayLink::allowedInterfaces() const {
    // No known interfaces gives nullopt rather than an empty set, as the dial does with its own
    // list.
    if (interfaces_.empty()) return std::nullopt;
    return std::set<std::string>(interfaces_.begin(), interfaces_.end());
}

// Clearing restarting_ is what lets the next restart() through. The handler hears false after its
// true, unless the link was closed meanwhile.
void AwayLink::finishRestart() {
    restarting_.reset();
    if (!isClosed_ && restartHandler_) restartHandler_(false);
}

// The handler is looked up when the line reaches the queue, so a replacement queued earlier
// receives it.
void AwayLink::sendReport(const std::string& line) {
    queue_.async([weak = weak_from_this(), line] {
        const auto self = weak.lock();
        if (self && self->reportHandler_) self->reportHandler_(line);
    });
}

}  // namespace amberglade::away
