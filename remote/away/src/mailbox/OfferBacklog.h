#pragma once

#include "mailbox/MailboxMessages.h"

#include "amberglade/core/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace amberglade::away {

// The offers waiting for their turn to be answered, bounded whatever the service delivers.
//
// Senders take turns, so one key's offers cannot starve another's. Within a sender the newest
// offer goes first, and past the depth the oldest offer of the sender with the most waiting is
// pushed out, the oldest of all among senders holding as many: a dialer gives up on an offer after
// a while, so under a flood its newest retry is the one still worth answering, a flood under one
// key sheds its own offers, and which sender loses never depends on how its key sorts. Not
// thread-safe: the line keeps it on its queue.
class OfferBacklog {
public:
    explicit OfferBacklog(std::size_t depth) : depth_(depth) {}

    // Keeps `offer`; the offer pushed out to make room, if one was, to refuse unopened.
    std::optional<mailbox::Offer> add(mailbox::Offer offer);
    // The next offer to answer, taken out; none when nothing waits.
    std::optional<mailbox::Offer> next();
    std::size_t size() const { return size_; }
    // Takes every waiting offer out, oldest first.
    std::deque<mailbox::Offer> takeAll();

private:
    struct Waiting {
        std::uint64_t arrival;
        mailbox::Offer offer;
    };

    mailbox::Offer pushOut();

    const std::size_t depth_;
    std::map<Bytes, std::deque<Waiting>> bySender_;
    // Senders with offers waiting, the next to take its turn first.
    std::deque<Bytes> turns_;
    std::size_t size_ = 0;
    std::uint64_t arrivals_ = 0;
};

}  // namespace amberglade::away
