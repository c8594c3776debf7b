#include "amberglade/away/AwayHost.h"

#include "amberglade/away/AwayEnvelope.h"
#include "amberglade/connectivity/Digests.h"
#include "amberglade/core/WhileAlive.h"

#include <algorithm>

namespace amberglade::away {
namespace {

AwayHost::State stateOf(MailboxLine::State state) {
    switch (state) {
    case MailboxLine::State::connecting: return AwayHost::State::connecting;
    case MailboxLine::State::online: return AwayHost::State::online;
    case MailboxLine::State::offline: return AwayHost::State::offline;
    }
    return AwayHost::State::offline;
}

// A free coroutine, so that nothing it needs lives in the line's copy of the offer handler.
Awaitable<MailboxLine::Reply> answerIfAlive(std::weak_ptr<AwayHost> weak, Bytes sender, Bytes payload,
                                            MailboxLine::OfferEnded ended) {
    const auto self = weak.lock();
    if (!self) co_return MailboxLine::Reply::unable();
    co_return co_await self->handleOffer(std::move(sender), std::move(payload), std::move(ended));
}

}  // namespace

AwayHost::AwayHost(Private, identity::DeviceIdentity identity, std::uint16_t listenerPort, Rendezvous rendezvous,
                   Callbacks callbacks, AwayHostOptions options)
    : identity_(std::move(identity)),
      listenerPort_(listenerPort),
      rendezvous_(std::move(rendezvous)),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)),
      runtime_(options_.line.runtime ? *options_.line.runtime : Runtime::shared()),
      queue_("com.brel.amberglade.away", runtime_) {}

std::shared_ptr<AwayHost> AwayHost::make(identity::DeviceIdentity identity, std::uint16_t listenerPort,
                                         Rendezvous rendezvous, Callbacks callbacks, AwayHostOptions options) {
    return std::make_shared<AwayHost>(Private{}, std::move(identity), listenerPort, std::move(rendezvous),
                                      std::move(callbacks), std::move(options));
}

// Released without a stop, the line stops itself and the links' sockets close with their last owner.
AwayHost::~AwayHost() = default;

void AwayHost::start() {
    queue_.sync([&] {
        if (line_) return;
        std::weak_ptr<AwayHost> weak = weak_from_this();
        auto onState = [onState = callbacks_.onState](MailboxLine::State state) { onState(stateOf(state)); };
        // The paired check comes first: it is a lookup, and most of what a flood sends fails it.
        auto isWelcome = [isPaired = callbacks_.isPaired](const Bytes& sender) {
            return isPaired && isPaired(connectivity::sha256(sender)) && AwayEnvelope::isValidPublicKey(sender);
        };
        auto onOffer = [weak](Bytes sender, Bytes payload, MailboxLine::OfferEnded ended) {
            return answerIfAlive(weak, std::move(sender), std::move(payload), std::move(ended));
        };
        line_ = MailboxLine::make(rendezvous_, identity_, std::move(onState), std::move(isWelcome), std::move(onOffer),
                                  options_.line);
        line_->start();
        sweeper_ = std::make_unique<RepeatingTimer>(queue_, sweepInterval, whileAlive(weak, &AwayHost::sweep));
    });
}

void AwayHost::stop() {
    std::shared_ptr<MailboxLine> line;
    queue_.sync([&] {
        line = std::move(line_);
        line_.reset();
        for (const auto& link : links_) closeLink(link);
        links_.clear();
        if (sweeper_) sweeper_->cancel();
        sweeper_.reset();
        relay_.reset();
    });
    if (line) line->stop();
    callbacks_.onState(State::off);
}

std::optional<AwayHost::Path> AwayHost::path(std::uint16_t loopbackPort) {
    std::optional<Path> path;
    queue_.sync([&] {
        const auto found = std::find_if(links_.begin(), links_.end(),
                                        [&](const Link& link) { return link.proxy->port() == loopbackPort; });
        if (found != links_.end()) path = found->path;
    });
    return path;
}

bool AwayHost::addLink(Link link, const MailboxLine::OfferEnded& ended) {
    queue_.assertCurrent();
    if (!line_) return false;
    // The line lost the connection that carried the offer: the answer can no longer reach the Viewer.
    if (ended && ended->isCancelled()) return false;
    // A slow answer to an offer the Viewer has since followed with a newer one, whose link may already
    // carry its session: the older offer gave up, and must not close the newer link.
    const bool superseded = std::any_of(links_.begin(), links_.end(), [&](const Link& existing) {
        return existing.viewer == link.viewer && existing.offered > link.offered;
    });
    if (superseded) return false;
    std::erase_if(links_, [&](const Link& existing) {
        if (existing.viewer != link.viewer) return false;
        closeLink(existing);
        return true;
    });
    links_.push_back(std::move(link));
    while (links_.size() > mostLinks) {
        closeLink(links_.front());
        links_.erase(links_.begin());
    }
    return true;
}

std::optional<AwayHost::Link> AwayHost::link(const Bytes& viewer, const std::string& session) const {
    queue_.assertCurrent();
    const auto found = std::find_if(links_.begin(), links_.end(),
                                    [&](const Link& link) { return link.viewer == viewer && link.session == session; });
    if (found == links_.end()) return std::nullopt;
    return *found;
}

void AwayHost::removeLinks(const std::shared_ptr<connectivity::PathAgent>& agent) {
    queue_.assertCurrent();
    std::erase_if(links_, [&](const Link& link) {
        if (link.agent != agent) return false;
        closeLink(link);
        return true;
    });
}

void AwayHost::sweep() {
    queue_.assertCurrent();
    std::erase_if(links_, [&](const Link& link) {
        if (link.proxy->idleTime() <= idleLimit) return false;
        closeLink(link);
        return true;
    });
}

void AwayHost::closeLink(const Link& link) {
    link.proxy->close();
    link.agent->close();
}

void AwayHost::log(const std::string& line) const {
    if (callbacks_.log) callbacks_.log(line);
}

}  // namespace amberglade::away
