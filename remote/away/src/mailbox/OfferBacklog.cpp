#include "mailbox/OfferBacklog.h"

#include <algorithm>

namespace amberglade::away {

std::optional<mailbox::Offer> OfferBacklog::add(mailbox::Offer offer) {
    auto& waiting = bySender_[offer.sender];
    if (waiting.empty()) turns_.push_back(offer.sender);
    waiting.push_back(std::move(offer));
    if (++size_ <= depth_) return std::nullopt;

    const auto heaviest = std::max_element(bySender_.begin(), bySender_.end(), [](const auto& a, const auto& b) {
        return a.second.size() < b.second.size();
    });
    mailbox::Offer pushedOut = std::move(heaviest->second.front());
    heaviest->second.pop_front();
    --size_;
    if (heaviest->second.empty()) {
        std::erase(turns_, heaviest->first);
        bySender_.erase(heaviest);
    }
    return pushedOut;
}

std::optional<mailbox::Offer> OfferBacklog::next() {
    if (turns_.empty()) return std::nullopt;
    const Bytes sender = std::move(turns_.front());
    turns_.pop_front();
    const auto waiting = bySender_.find(sender);
    mailbox::Offer offer = std::move(waiting->second.back());
    waiting->second.pop_back();
    --size_;
    if (waiting->second.empty()) {
        bySender_.erase(waiting);
    } else {
        turns_.push_back(sender);
    }
    return offer;
}

void OfferBacklog::clear() {
    bySender_.clear();
    turns_.clear();
    size_ = 0;
}

}  // namespace amberglade::away
