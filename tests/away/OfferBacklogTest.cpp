/*
 * Checks the waiting list for offers through `add`, which may push an offer out, `next`, which
 * takes one by turns, and `takeAll`, which empties the list. Offers are identified by id and
 * grouped by sender, so short names such as "a2" can spell out a whole scenario. The table plays
 * each scenario to its end and compares both what was shed and what was taken.
 */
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
    // In the flood case depth 4 is full at b1 a1 a2 a3. Then a4 sheds a1, a5 sheds a2 and c1 sheds
    // a3, since a holds the most. Turns over b1 a4 a5 c1 give b1, a5, c1, a4. In the last case a1
    // is shed, but a2 keeps a's place before z.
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
        // Which sender loses must not depend on how its key sorts among the others.
        {"among senders holding one each the oldest goes, keys above and below",
         2,
         {"m1", "z1", "a1"},
         {"m1"},
         {"z1", "a1"}},
        {"among the busiest senders the one with the oldest offer loses it",
         4,
         {"m1", "m2", "a1", "z1", "a2", "z2"},
         {"m1", "a1"},
         {"m2", "a2", "z2", "z1"}},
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

TEST(OfferBacklog, TakingAllGivesTheOffersInTheOrderTheyCameAndLeavesItEmpty) {
    OfferBacklog backlog(4);
    for (const char* name : {"b1", "a1", "b2", "c1"}) backlog.add(offer(name));
    std::vector<std::string> taken;
    // Turns play no part here: `next` would have given b2 first.
    for (const auto& waiting : backlog.takeAll()) taken.push_back(waiting.id);
    EXPECT_EQ(taken, (std::vector<std::string>{"b1", "a1", "b2", "c1"}));
    EXPECT_EQ(backlog.size(), 0u);
    EXPECT_FALSE(backlog.next());
    // Sender c had an offer before the list was emptied, so this shows that its old turn does not
    // get in the way.
    backlog.add(offer("c2"));
    EXPECT_EQ(backlog.next()->id, "c2");
}

}  // namespace
}  // namespace amberglade::away
