#include "amberglade/connectivity/Nat64.h"
#include "amberglade/core/VirtualClock.h"

#include <gtest/gtest.h>

namespace amberglade::connectivity {
namespace {

using namespace std::chrono_literals;

Bytes ipOf(const std::string& text) { return TransportAddress::fromText(text, 0)->ip; }

// A resolver that answers every lookup with fixed AAAA records and counts the lookups.
struct FakeResolver {
    std::vector<Bytes> answers;
    int lookups = 0;

    Nat64Translator::Lookup lookup() {
        return [this](const std::string& host) {
            EXPECT_EQ(host, "ipv4only.arpa");
            ++lookups;
            return answers;
        };
    }
};

// The examples of RFC 6052 section 2.4: 192.0.2.33 under each prefix length.
struct EmbeddingCase {
    std::string prefix;
    int length;
    std::string synthesized;
};
const EmbeddingCase rfc6052Examples[] = {
    {"2001:db8::", 32, "2001:db8:c000:221::"},
    {"2001:db8:100::", 40, "2001:db8:1c0:2:21::"},
    {"2001:db8:122::", 48, "2001:db8:122:c000:2:2100::"},
    {"2001:db8:122:300::", 56, "2001:db8:122:3c0:0:221::"},
    {"2001:db8:122:344::", 64, "2001:db8:122:344:c0:2:2100:0"},
    {"2001:db8:122:344::", 96, "2001:db8:122:344::192.0.2.33"},
    {"64:ff9b::", 96, "64:ff9b::192.0.2.33"},
};

TEST(Nat64Test, EmbedsAndFindsTheIPv4AddressAtEveryPrefixLength) {
    for (const auto& example : rfc6052Examples) {
        SCOPED_TRACE(example.prefix + "/" + std::to_string(example.length));
        const Bytes prefix = ipOf(example.prefix);
        EXPECT_EQ(Nat64Translator::synthesize(prefix, example.length, ipOf("192.0.2.33")), ipOf(example.synthesized));

        const Bytes discoveryAnswer = Nat64Translator::synthesize(prefix, example.length, ipOf("192.0.0.170"));
        EXPECT_EQ(Nat64Translator::prefixLengthOf(discoveryAnswer), example.length);

        FakeResolver resolver{{discoveryAnswer}};
        VirtualClock clock;
        Nat64Translator translator(resolver.lookup(), clock);
        const TransportAddress expected{ipOf(example.synthesized), 3478};
        EXPECT_EQ(translator.translate({ipOf("192.0.2.33"), 3478}), expected);
    }
}

TEST(Nat64Test, FindsThePrefixOnlyInRealSynthesizedAnswers) {
    const Bytes mappedDiscovery = ipOf("::ffff:192.0.0.170");
    Bytes reservedOctetSet = Nat64Translator::synthesize(ipOf("2001:db8:122:344::"), 64, ipOf("192.0.0.170"));
    reservedOctetSet[8] = 1;
    struct Case {
        std::string name;
        std::vector<Bytes> answers;
        std::optional<std::string> synthesized;
    };
    const Case cases[] = {
        {"no answers", {}, std::nullopt},
        {"only IPv4-mapped answers", {mappedDiscovery, ipOf("::ffff:192.0.0.171")}, std::nullopt},
        {"an address without the discovery address", {ipOf("2001:db8::1")}, std::nullopt},
        {"bits 64 to 71 not zero", {reservedOctetSet}, std::nullopt},
        {"a mapped answer before a real one", {mappedDiscovery, ipOf("64:ff9b::192.0.0.171")}, "64:ff9b::c000:221"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResolver resolver{c.answers};
        VirtualClock clock;
        Nat64Translator translator(resolver.lookup(), clock);
        const auto translated = translator.translate({ipOf("192.0.2.33"), 80});
        ASSERT_EQ(translated.has_value(), c.synthesized.has_value());
        if (translated) {
            EXPECT_EQ(translated->ip, ipOf(*c.synthesized));
        }
    }
}

TEST(Nat64Test, KeepsWhatDiscoveryFoundForTenSeconds) {
    const std::pair<std::string, std::vector<Bytes>> cases[] = {
        {"a prefix", {ipOf("64:ff9b::192.0.0.170")}},
        {"no prefix", {}},
    };
    for (const auto& [name, answers] : cases) {
        SCOPED_TRACE(name);
        FakeResolver resolver{answers};
        VirtualClock clock;
        Nat64Translator translator(resolver.lookup(), clock);
        const TransportAddress server{ipOf("198.51.100.1"), 3478};

        const auto first = translator.translate(server);
        EXPECT_EQ(first.has_value(), !answers.empty());
        EXPECT_EQ(translator.translate(server), first);
        clock.advance(9s);
        EXPECT_EQ(translator.translate(server), first);
        EXPECT_EQ(resolver.lookups, 1);

        clock.advance(2s);
        EXPECT_EQ(translator.translate(server), first);
        EXPECT_EQ(resolver.lookups, 2);
    }
}

TEST(Nat64Test, LocalAndIPv6AddressesGiveNothingWithoutALookup) {
    FakeResolver resolver{{ipOf("64:ff9b::192.0.0.170")}};
    VirtualClock clock;
    Nat64Translator translator(resolver.lookup(), clock);
    const std::string addresses[] = {"127.0.0.1",       "127.3.4.5", "169.254.10.1", "224.0.0.251",
                                     "239.255.255.250", "0.0.0.0",   "::1",          "2001:db8::1"};
    for (const auto& text : addresses) {
        SCOPED_TRACE(text);
        EXPECT_EQ(translator.translate({ipOf(text), 3478}), std::nullopt);
    }
    EXPECT_EQ(resolver.lookups, 0);
}

}  // namespace
}  // namespace amberglade::connectivity
