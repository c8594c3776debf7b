/*
 * Holds waiting offers in one queue per sender, with `turns_` naming the senders in the order they
 * are served. A sender stands in `turns_` exactly once while its queue has offers, and `size_`
 * counts the offers across all queues; `add`, `next` and `pushOut` each keep both true.
 */
#include "mailbox/OfferBacklog.h"

#include <algorithm>
#include <vector>

namespace amberglade::away {

std::optional<mailbox::Offer> OfferBacklog::add(mailbox::Offer offer) {
    auto& waiting = bySender_[offer.sender];
    if (waiting.empty()) turns_.push_back(offer.sender);
    waiting.push_back(Waiting{arrivals_++, std::move(offer)});
    if (++size_ <= depth_) return std::nullopt;
    return pushOut();
}

mailbox::Offer OfferBacklog::pushOut() {
    auto victim = bySender_.begin();
    for (auto sender = bySender_.begin(); sender != bySender_.end(); ++sender) {
        const std::size_t held = sender->second.size();
        const std::size_t most = victim->second.size();
        // The front of a queue is its oldest offer. If A holds arrivals 0 and 3 and B holds 1 and
        // 2, both have two, and A loses arrival 0.
        if (held > most || (held == most && sender->second.front().arrival < victim->second.front().arrival)) {
            victim = sender;
        }
    }
    mailbox::Offer pushedOut = std::move(victim->second.front().offer);
    victim->second.pop_front();
    --size_;
    if (victim->second.empty()) {
        std::erase(turns_, victim->first);
        bySender_.erase(victim);
    }
    return pushedOut;
}

std::optional<mailbox::Offer> OfferBacklog::next() {
    if (turns_.empty()) return std::nullopt;
    const Bytes sender = std::move(turns_.front());
    turns_.pop_front();
    const auto waiting = bySender_.find(sender);
    // The lookup needs no check, since a sender in `turns_` has a queue that isn't empty.
    mailbox::Offer offer = std::move(waiting->second.back().offer);
    waiting->second.pop_back();
    --size_;
    if (waiting->second.empty()) {
        bySender_.erase(waiting);
    } else {
        turns_.push_back(sender);
    }
    return offer;
}

std::deque<mailbox::Offer> OfferBacklog::takeAll() {
    std::vector<Waiting> all;
    all.reserve(size_);
    for (auto& [sender, waiting] : bySender_) {
        for (auto& offer : waiting) all.push_back(std::move(offer));
    }
    // The map goes by sender key, so arrival order has to be restored across senders.
    std::sort(all.begin(), all.end(), [](const Waiting& a, const Waiting& b) { return a.arrival < b.arrival; });
    bySender_.clear();
    turns_.clear();
    size_ = 0;
    std::deque<mailbox::Offer> taken;
    for (auto& waiting : all) taken.push_back(std::move(waiting.offer));
    return taken;
}

}  // namespace amberglade::away
