/*
 * Checks the JSON form of a path description and its candidates: computed priorities, the round
 * trip through JSON, the values accepted and refused, equality and hashing, and the step from a
 * candidate's text to an address. `sample` and `sampleText` hold the same description as a value
 * and as text, so they have to change together. The decoding tests edit a parsed copy of that text
 * and run it through both `fromJSON` and `fromJSONText`, which must agree.
 */
#include "amberglade/connectivity/PathDescription.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

namespace amberglade::connectivity {
namespace {

using Candidate = PathDescription::Candidate;
using Kind = Candidate::Kind;

// One candidate of each kind, with both address families present. Decoding takes the priorities as
// given and doesn't recompute them.
const PathDescription sample{"abcd1234",
                             "0123456789abcdefghijklmn",
                             {{Kind::host, "192.168.1.20", 50000, 2130706175},
                              {Kind::serverReflexive, "2001:db8::1", 3478, 1694498815},
                              {Kind::relayed, "203.0.113.9", 49152, 16776959}}};

const char* const sampleText = R"({"ufrag":"abcd1234","password":"0123456789abcdefghijklmn","candidates":[)"
                               R"({"kind":"host","ip":"192.168.1.20","port":50000,"priority":2130706175},)"
                               R"({"kind":"serverReflexive","ip":"2001:db8::1","port":3478,"priority":1694498815},)"
                               R"({"kind":"relayed","ip":"203.0.113.9","port":49152,"priority":16776959}]})";

TEST(PathDescription, GivesCandidatesTheirPriorities) {
    struct Case {
        Kind kind;
        const char* ip;
        std::uint32_t priority;
    };
    // Each value is a type preference times 2^24, plus a family preference times 2^8, plus 255.
    // The type preferences are 126, 100 and 0; the family preference is 65534 for IPv4 and 65535
    // for IPv6. For the first row, 126 * 16777216 + 65534 * 256 + 255 = 2130706175. An IPv4-mapped
    // address counts as IPv6, as the last row shows.
    const Case cases[] = {
        {Kind::host, "192.168.1.20", 2130706175},
        {Kind::host, "2001:db8::1", 2130706431},
        {Kind::serverReflexive, "198.51.100.7", 1694498559},
        {Kind::serverReflexive, "2001:db8::1", 1694498815},
        {Kind::relayed, "203.0.113.9", 16776959},
        {Kind::relayed, "::ffff:203.0.113.9", 16777215},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        const auto address = TransportAddress::fromText(c.ip, 50000);
        ASSERT_TRUE(address);
        const Candidate candidate = Candidate::make(c.kind, *address);
        EXPECT_EQ(candidate, (Candidate{c.kind, address->ipText(), 50000, c.priority}));
        EXPECT_EQ(candidate.address(), address);
    }
    // The text form of a description never carries brackets or a port.
    EXPECT_EQ(Candidate::make(Kind::host, *TransportAddress::fromText("2001:0db8:0::1", 5)).ip, "2001:db8::1");
}

TEST(PathDescription, WritesKeysInOrderAndReadsThemBack) {
    // A default nlohmann::json sorts its keys, which would put `candidates` first, so this text
    // can only come from a value that keeps insertion order.
    EXPECT_EQ(sample.toJSON().dump(), sampleText);
    EXPECT_EQ(PathDescription::fromJSONText(sampleText), sample);
    EXPECT_EQ(PathDescription::fromJSON(sample.toJSON()), sample);
    // Here the keys arrive sorted, so decoding has to find them by name and not by position.
    EXPECT_EQ(PathDescription::fromJSON(nlohmann::json::parse(sampleText)), sample);

    const PathDescription empty{"u", "p", {}};
    EXPECT_EQ(empty.toJSON().dump(), R"({"ufrag":"u","password":"p","candidates":[]})");
    EXPECT_EQ(PathDescription::fromJSONText(empty.toJSON().dump()), empty);

    const char* const shuffled = R"({"candidates":[{"priority":0,"port":0,"ip":"10.0.0.1","kind":"host"}],)"
                                 R"("password":"p","ufrag":"u"})";
    EXPECT_EQ(PathDescription::fromJSONText(shuffled), (PathDescription{"u", "p", {{Kind::host, "10.0.0.1", 0, 0}}}));
}

// Each change is applied both to a JSON value built in code and to its parsed text, whose numbers differ
// in signedness.
using Change = std::function<void(nlohmann::json&)>;

nlohmann::json sampleJSON() { return nlohmann::json::parse(sampleText); }

std::vector<PathDescription> decodeBothWays(const Change& change) {
    nlohmann::json json = sampleJSON();
    change(json);
    return {PathDescription::fromJSON(json), PathDescription::fromJSONText(json.dump())};
}

TEST(PathDescription, AcceptsEveryInRangeValueAndIgnoresUnknownKeys) {
    struct Case {
        const char* name;
        Change change;
        std::function<void(PathDescription&)> expectedChange;
    };
    // The port rows are the ends of 16 bits and the priority rows the ends of 32 bits, 4294967295
    // being 2^32 - 1. An ip that is no address still decodes, because reading it as one is left to
    // `Candidate::address`.
    const Case cases[] = {
        {"port 0", [](auto& j) { j["candidates"][0]["port"] = 0; }, [](auto& d) { d.candidates[0].port = 0; }},
        {"port 65535", [](auto& j) { j["candidates"][0]["port"] = 65535; },
         [](auto& d) { d.candidates[0].port = 65535; }},
        {"priority 0", [](auto& j) { j["candidates"][0]["priority"] = 0; },
         [](auto& d) { d.candidates[0].priority = 0; }},
        {"priority 4294967295", [](auto& j) { j["candidates"][0]["priority"] = 4294967295; },
         [](auto& d) { d.candidates[0].priority = 4294967295; }},
        {"unknown keys",
         [](auto& j) {
             j["extra"] = nullptr;
             j["candidates"][1]["foundation"] = {1, 2};
         },
         [](auto&) {}},
        {"an ip that is no address", [](auto& j) { j["candidates"][0]["ip"] = "mac.example"; },
         [](auto& d) { d.candidates[0].ip = "mac.example"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathDescription expected = sample;
        c.expectedChange(expected);
        for (const PathDescription& decoded : decodeBothWays(c.change)) EXPECT_EQ(decoded, expected);
    }
}

TEST(PathDescription, RefusesMissingNullMistypedAndOutOfRangeValues) {
    struct Case {
        Change change;
        const char* named;  // the message must name the problem
    };
    // Edits the second candidate, so a decoder that checked only the first would be caught.
    const auto candidate = [](const char* key, nlohmann::json value) -> Change {
        return [=](nlohmann::json& j) { j["candidates"][1][key] = value; };
    };
    // One helper serves both levels because the top-level keys and the candidate keys share no
    // name: `ufrag` is erased from the root, while `port` isn't found there and is erased from the
    // third candidate.
    const auto without = [](const char* key) -> Change {
        return [=](nlohmann::json& j) {
            if (j.contains(key)) {
                j.erase(key);
            } else {
                j["candidates"][2].erase(key);
            }
        };
    };
    // A narrowing cast would let some of these through: 65536 would become port 0, and 4294967296
    // priority 0. 80.0 and 1e9 are refused for their type although their values fit, and they keep
    // a decimal point when dumped, so the text decoder sees a float too. A bad kind has to be
    // quoted in the message, and a bad entry named by its index from zero.
    const Case cases[] = {
        {candidate("kind", "srflx"), "srflx"},
        {candidate("kind", "Host"), "Host"},
        {candidate("kind", "RELAYED"), "RELAYED"},
        {candidate("kind", 0), "kind"},
        {candidate("ip", 3232235796), "ip"},
        {candidate("port", 70000), "port"},
        {candidate("port", 65536), "port"},
        {candidate("port", -1), "port"},
        {candidate("port", 80.0), "port"},
        {candidate("port", "80"), "port"},
        {candidate("port", true), "port"},
        {candidate("priority", 4294967296), "priority"},
        {candidate("priority", -1), "priority"},
        {candidate("priority", 1e9), "priority"},
        {candidate("priority", nullptr), "priority"},
        {candidate("ip", nullptr), "ip"},
        {[](auto& j) { j["ufrag"] = nullptr; }, "ufrag"},
        {[](auto& j) { j["password"] = 12345678; }, "password"},
        {[](auto& j) { j["candidates"] = nlohmann::json::object(); }, "candidates"},
        {[](auto& j) { j["candidates"][1] = "host"; }, "candidate 1"},
        {[](auto& j) { j = nlohmann::json::array(); }, "object"},
        {without("ufrag"), "ufrag"},
        {without("password"), "password"},
        {without("candidates"), "candidates"},
        {without("kind"), "kind"},
        {without("ip"), "ip"},
        {without("port"), "port"},
        {without("priority"), "priority"},
    };
    for (const Case& c : cases) {
        nlohmann::json json = sampleJSON();
        c.change(json);
        SCOPED_TRACE(json.dump());
        for (const auto& decode : {std::function([&] { PathDescription::fromJSON(json); }),
                                   std::function([&] { PathDescription::fromJSONText(json.dump()); })}) {
            // Only `DecodingError` is caught, so an exception of the JSON library that leaked
            // through would fail the test.
            try {
                decode();
                ADD_FAILURE() << "decoded";
            } catch (const PathDescription::DecodingError& error) {
                EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
            }
        }
    }

    // Malformed text has to surface as the same error type as a bad value, and so does valid JSON
    // that is no object.
    for (const char* text : {"", "{", "null", R"({"ufrag":"u","password":"p","candidates":[]]})"}) {
        EXPECT_THROW(PathDescription::fromJSONText(text), PathDescription::DecodingError) << text;
    }
}

TEST(PathDescription, ComparesCandidatesInOrderAndByEveryField) {
    PathDescription reordered = sample;
    std::swap(reordered.candidates[0], reordered.candidates[1]);
    EXPECT_NE(reordered, sample);

    const Candidate base{Kind::host, "10.0.0.1", 5000, 2130706175};
    const Candidate variants[] = {
        {Kind::relayed, "10.0.0.1", 5000, 2130706175},
        {Kind::host, "10.0.0.01", 5000, 2130706175},
        {Kind::host, "10.0.0.1", 5001, 2130706175},
        {Kind::host, "10.0.0.1", 5000, 2130706174},
    };
    std::unordered_set<Candidate> set{base, base};
    for (const Candidate& variant : variants) {
        EXPECT_NE(variant, base);
        set.insert(variant);
    }
    EXPECT_EQ(set.size(), 1 + std::size(variants));
    EXPECT_EQ(std::hash<Candidate>{}(base), std::hash<Candidate>{}(Candidate(base)));
}

TEST(PathDescription, MatchesKindsExactly) {
    for (const Kind kind : {Kind::host, Kind::serverReflexive, Kind::relayed}) {
        EXPECT_EQ(Candidate::kindFromRawValue(Candidate::rawValue(kind)), kind);
    }
    EXPECT_STREQ(Candidate::rawValue(Kind::serverReflexive), "serverReflexive");
    // No trimming, case folding or prefix match is done: each of these near misses gives no kind.
    for (const char* text : {"srflx", "Host", "host ", "", "relay"}) EXPECT_FALSE(Candidate::kindFromRawValue(text));
}

TEST(PathDescription, TurnsOnlyLiteralsIntoAddresses) {
    struct Case {
        const char* ip;
        std::size_t addressSize;  // 0: none
    };
    // Brackets, a zone such as `%en0` and a host name are all refused, so the result is 4 or 16
    // address bytes or nothing.
    for (const Case& c : {Case{"192.0.2.1", 4}, Case{"2001:db8::1", 16}, Case{"[2001:db8::1]", 0},
                          Case{"fe80::1%en0", 0}, Case{"mac.example", 0}, Case{"", 0}}) {
        const auto address = Candidate{Kind::host, c.ip, 7, 0}.address();
        EXPECT_EQ(address ? address->ip.size() : 0, c.addressSize) << c.ip;
        if (address) {
            EXPECT_EQ(address->port, 7);
        }
    }
}

}  // namespace
}  // namespace amberglade::connectivity
