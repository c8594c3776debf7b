#include "mailbox/OfferBacklog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace amberglade::away {
namespace {

// Offers named by their sender's letter and their number, "a1", "b2"...
mailbox::Offer offer(const std::string& name) { return {name, Bytes{static_cast<std::uint8_t>(name[0])}, {}}; }

struct Case {
    const char* name;
    std::size_t depth;
    std::vector<std::string> added;
    std::vector<std::string> pushedOut;  // in the order the adds pushed them out
    std::vector<std::string> taken;      // what `next` gives, until nothing is left
};

TEST(OfferBacklog, SendersTakeTurnsNewestFirstAndAFloodShedsItsOwnOldest) {
    const std::vector<Case> cases{
        {"one sender, newest first", 8, {"a1", "a2", "a3"}, {}, {"a3", "a2", "a1"}},
        {"senders take turns in the order they came",
         8,
         {"a1", "a2", "b1", "a3", "c1"},
         {},
         {"a3", "b1", "c1", "a2", "a1"}},
        {"past the depth the oldest of the busiest sender goes",
         3,
         {"a1", "b1", "a2", "a3"},
         {"a1"},
         {"a3", "b1", "a2"}},
        {"a flood under one key leaves the others alone",
         4,
         {"b1", "a1", "a2", "a3", "a4", "a5", "c1"},
         {"a1", "a2", "a3"},
         {"b1", "a5", "c1", "a4"}},
        {"a sender pushed out entirely loses its turn", 1, {"a1", "b1"}, {"a1"}, {"b1"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        OfferBacklog backlog(testCase.depth);
        std::vector<std::string> pushedOut;
        for (const auto& name : testCase.added) {
            if (const auto out = backlog.add(offer(name))) pushedOut.push_back(out->id);
        }
        EXPECT_EQ(pushedOut, testCase.pushedOut);
        EXPECT_EQ(backlog.size(), testCase.taken.size());
        std::vector<std::string> taken;
        while (const auto next = backlog.next()) taken.push_back(next->id);
        EXPECT_EQ(taken, testCase.taken);
        EXPECT_EQ(backlog.size(), 0u);
    }
}

TEST(OfferBacklog, ClearedItHoldsNothing) {
    OfferBacklog backlog(4);
    backlog.add(offer("a1"));
    backlog.add(offer("b1"));
    backlog.clear();
    EXPECT_EQ(backlog.size(), 0u);
    EXPECT_FALSE(backlog.next());
    backlog.add(offer("c1"));
    EXPECT_EQ(backlog.next()->id, "c1");
}

}  // namespace
}  // namespace amberglade::away
