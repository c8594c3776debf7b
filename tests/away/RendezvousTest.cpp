/*
 * Checks how URLs are parsed and printed, how a service's endpoints follow from its base URL, how
 * a key hash becomes an id, and how a host name becomes one transport address. The URL and id
 * tests are mainly tables of input and expected output. The resolver tests share a fixture that
 * spawns a coroutine on a serial queue and blocks the test thread on its future. They drive
 * `resolve` with lookups scripted in the test, then with the system's resolver on loopback names.
 */
#include "amberglade/away/Rendezvous.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string_view>

namespace amberglade::connectivity {
// GoogleTest finds this by argument-dependent lookup when an assertion fails, so it has to stay in
// the namespace of `TransportAddress`.
void PrintTo(const TransportAddress& address, std::ostream* stream) { *stream << address.description(); }
}  // namespace amberglade::connectivity

namespace amberglade::away {

void PrintTo(const Url& url, std::ostream* stream) {
    *stream << "scheme '" << url.scheme << "' host '" << url.host << "' port "
            << (url.port ? std::to_string(*url.port) : "none") << " path '" << url.path << "'";
}

namespace {

using connectivity::TransportAddress;
using namespace std::chrono_literals;

TEST(UrlTest, ParsesAndPrintsBackTheShapesTheSettingsUse) {
    struct Case {
        std::string text;
        Url expected;
    };
    // Port 0 is a real value, so `:0` must print back, while a URL without a port gains none. An
    // IPv6 host is stored without its brackets, `[::1]` as `::1`, and `text()` has to put them
    // back. Scheme and host keep their letter case, and an empty path stays distinct from `/`.
    const std::vector<Case> cases = {
        {"https://rendezvous.example.test", {"https", "rendezvous.example.test", std::nullopt, ""}},
        {"http://127.0.0.1:8443/base/", {"http", "127.0.0.1", 8443, "/base/"}},
        {"wss://[::1]:65535/v1/macs/x", {"wss", "::1", 65535, "/v1/macs/x"}},
        {"HTTP://Host-1.example.test:0/", {"HTTP", "Host-1.example.test", 0, "/"}},
        {"//rendezvous.example.test/a", {"", "rendezvous.example.test", std::nullopt, "/a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = Url::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(*url, c.expected);
        EXPECT_EQ(url->text(), c.text);
    }
}

// The expected URLs above consist of scheme, host, port and path alone, so user info, a query or a
// fragment would be lost in `text()`. Other entries break a single part: 65536 is one past the
// largest 16-bit port, and `host:` has a colon without digits.
TEST(UrlTest, RefusesWhatItCouldNotPrintBack) {
    for (const std::string text :
         {"", "rendezvous.example.test/v1", "https://", "https://:443", "https://user@host", "https://host/?q=1",
          "https://host/#part", "https://host:65536", "https://host:", "https://host:12a", "https://[::1",
          "https://[::1]x", "https://[not-v6]/", "1https://host", "https://ho st", "https://host/\npath"}) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

TEST(RendezvousTest, DerivesTheServiceEndpointsAndTheMailbox) {
    const std::string id = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    struct Case {
        std::string service;
        std::optional<std::string> suffix;
        std::string url;
        std::string mailbox;
    };
    // A trailing slash on the service must not double up: `/base/` gives `/base/v1/macs/`. The
    // suffix goes into `url` alone, not into the mailbox address. The mailbox scheme is `ws` just
    // for the lowercase `http`; `https`, `HTTP` and an empty scheme give `wss` here, while `url`
    // keeps the scheme as written.
    const std::vector<Case> cases = {
        {"https://rv.example.test", std::nullopt, "https://rv.example.test/v1/macs/" + id,
         "wss://rv.example.test/v1/macs/" + id},
        {"https://rv.example.test:8443/", "key", "https://rv.example.test:8443/v1/macs/" + id + "/key",
         "wss://rv.example.test:8443/v1/macs/" + id},
        {"http://127.0.0.1:8080/base", "offers", "http://127.0.0.1:8080/base/v1/macs/" + id + "/offers",
         "ws://127.0.0.1:8080/base/v1/macs/" + id},
        {"http://[::1]:80/base/", std::nullopt, "http://[::1]:80/base/v1/macs/" + id,
         "ws://[::1]:80/base/v1/macs/" + id},
        {"HTTP://127.0.0.1:8080", "key", "HTTP://127.0.0.1:8080/v1/macs/" + id + "/key",
         "wss://127.0.0.1:8080/v1/macs/" + id},
        {"//rv.example.test", std::nullopt, "//rv.example.test/v1/macs/" + id, "wss://rv.example.test/v1/macs/" + id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        const auto service = Url::parse(c.service);
        ASSERT_TRUE(service);
        const Rendezvous rendezvous{*service, std::nullopt, false};
        EXPECT_EQ(rendezvous.url(id, c.suffix).text(), c.url);
        EXPECT_EQ(rendezvous.mailboxURL(id).text(), c.mailbox);
    }
}

TEST(RendezvousTest, EqualityComparesEveryField) {
    // Each copy below changes one field of this base, so an equality that forgot a field fails on
    // that copy. The base needs a STUN server because two of the copies write through the
    // optional.
    const Rendezvous base{*Url::parse("https://rv.example.test"), Rendezvous::Server{"stun.example.test", 3478}, false};
    auto otherService = base;
    otherService.service.port = 443;
    auto otherHost = base;
    otherHost.stunServer->host = "STUN.example.test";
    auto otherPort = base;
    otherPort.stunServer->port = 3479;
    auto noServer = base;
    noServer.stunServer.reset();
    auto loopback = base;
    loopback.loopbackOnly = true;

    EXPECT_EQ(base, Rendezvous(base));
    for (const auto& other : {otherService, otherHost, otherPort, noServer, loopback}) EXPECT_NE(base, other);
}

TEST(RendezvousTest, ProductionSettingsNameAnHttpsServiceAndThePublicStunServer) {
    // Compares addresses, not values: both calls must return the same object, to which a reference
    // is kept below.
    EXPECT_EQ(&Rendezvous::production(), &Rendezvous::production());
    // This build's own setting, as the build passed it to the library.
    if (std::string_view(AMBERGLADE_RENDEZVOUS_URL).empty()) {
        EXPECT_FALSE(Rendezvous::production()) << "a build that names no service has no settings";
        return;
    }
    ASSERT_TRUE(Rendezvous::production());
    const Rendezvous& production = *Rendezvous::production();
    EXPECT_EQ(production.service.scheme, "https");
    EXPECT_FALSE(production.service.host.empty());
    EXPECT_TRUE(production.service.path.empty() || production.service.path == "/");
    EXPECT_EQ(production.stunServer, Rendezvous::publicStun());
    EXPECT_EQ(Rendezvous::publicStun().port, 3478);
    EXPECT_FALSE(Rendezvous::publicStun().host.empty());
    EXPECT_FALSE(production.loopbackOnly);
}

TEST(MacIDTest, IsBase64UrlWithoutPadding) {
    // Pinned from Python's base64.urlsafe_b64encode, padding stripped.
    struct Case {
        Bytes keyHash;
        std::string id;
    };
    Bytes counting(32);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    Bytes highEnd(31, 0xff);
    highEnd.push_back(0xfe);
    // With 0xfb throughout, three bytes regroup into the 6-bit values 62, 63, 47 and 59, which
    // spell `-_v7`, so both characters that differ from plain base64 occur. The last two bytes
    // stand alone: 0xff 0xfe gives 63, 63 and 56 (1110 filled up with two zero bits), hence the
    // final `__4`.
    const std::vector<Case> cases = {
        {counting, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
        {Bytes(32, 0xfb), "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"},
        {highEnd, "__________________________________________4"},
    };
    for (const auto& c : cases) EXPECT_EQ(macID(c.keyHash), c.id);

    std::mt19937 random(26);
    for (int round = 0; round < 200; ++round) {
        Bytes keyHash(32);
        for (auto& byte : keyHash) byte = static_cast<std::uint8_t>(random());
        const std::string id = macID(keyHash);
        // 32 bytes are 256 bits, and 256 / 6 rounds up to 43 characters; padding would make it 44.
        EXPECT_EQ(id.size(), 43u);
        EXPECT_EQ(id.find_first_of("=+/"), std::string::npos) << id;
    }
}

// Turns a numeric address into the form a lookup returns. The text must parse, since the result is
// dereferenced at once.
sockaddr_storage socketAddress(const std::string& text, std::uint16_t port) {
    sockaddr_storage storage{};
    EXPECT_EQ(TransportAddress::fromText(text, port)->toSocketAddress(storage) > 0, true);
    return storage;
}

sockaddr_storage localSocketAddress() {
    sockaddr_storage storage{};
    storage.ss_family = AF_UNIX;
    return storage;
}

class ResolveTest : public ::testing::Test {
protected:
    // Runs `task` on the queue and waits for it; the limit only keeps a broken run from hanging.
    std::optional<TransportAddress> await(Awaitable<std::optional<TransportAddress>> task) {
        // An exception that leaves the task is stored in the future and thrown again by `get`, so
        // it fails the calling test. The wait blocks, so call this from the test's thread and not
        // from the queue that has to run the task.
        auto future = boost::asio::co_spawn(queue.executor(), std::move(task), boost::asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the resolution never ended");
        return future.get();
    }

    // Declared before the queue because members are destroyed in reverse order: the queue is built
    // on the runtime and must go first.
    Runtime runtime{Runtime::Options{2, nullptr}};
    SerialQueue queue{"resolve-test", runtime};
};

TEST_F(ResolveTest, PrefersTheFirstIPv4AnswerAndAsksWithTheFamilysHints) {
    struct Case {
        std::string name;
        int family;
        std::vector<sockaddr_storage> answers;
        std::optional<TransportAddress> expected;
    };
    const auto v4 = socketAddress("192.0.2.7", 3478);
    const auto otherV4 = socketAddress("198.51.100.9", 3478);
    const auto v6 = socketAddress("2001:db8::7", 3478);
    const auto otherV6 = socketAddress("2001:db8::9", 3478);
    // An IPv4 answer wins over an IPv6 one wherever it stands: {v6, v4, otherV4} gives 192.0.2.7.
    // Without IPv4 the first IPv6 answer is taken. Other families are skipped, and an empty list,
    // which stands for a failed lookup, gives nothing.
    const std::vector<Case> cases = {
        {"IPv6 first, then IPv4", AF_UNSPEC, {v6, v4}, TransportAddress::fromText("192.0.2.7", 3478)},
        {"two IPv4 answers", AF_UNSPEC, {v6, v4, otherV4}, TransportAddress::fromText("192.0.2.7", 3478)},
        {"only IPv6", AF_UNSPEC, {v6, otherV6}, TransportAddress::fromText("2001:db8::7", 3478)},
        {"a family of no use, then IPv6",
         AF_INET6,
         {localSocketAddress(), v6},
         TransportAddress::fromText("2001:db8::7", 3478)},
        {"only families of no use", AF_UNSPEC, {localSocketAddress()}, std::nullopt},
        {"failure", AF_UNSPEC, {}, std::nullopt},
        {"IPv4 asked for", AF_INET, {v4}, TransportAddress::fromText("192.0.2.7", 3478)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> names;
        std::vector<addrinfo> hints;
        NameLookup lookup = [&](const std::string& host, const std::string& service, const addrinfo& asked) {
            const std::lock_guard lock(mutex);
            names.emplace_back(host, service);
            hints.push_back(asked);
            return c.answers;
        };
        EXPECT_EQ(await(resolve({"stun.example.test", 3478}, c.family, lookup, runtime)), c.expected);

        const std::lock_guard lock(mutex);
        // One lookup per resolution, even when it answers with nothing; this is an ASSERT because
        // `front` needs an element.
        ASSERT_EQ(hints.size(), 1u);
        EXPECT_EQ(names.front(), std::make_pair(std::string("stun.example.test"), std::string("3478")));
        EXPECT_EQ(hints.front().ai_flags, c.family == AF_INET ? 0 : AI_ADDRCONFIG);
        EXPECT_EQ(hints.front().ai_family, c.family);
        // Asking for one socket type keeps `getaddrinfo` from listing the same address once per
        // type.
        EXPECT_EQ(hints.front().ai_socktype, SOCK_DGRAM);
        EXPECT_EQ(hints.front().ai_protocol, 0);
    }
}

TEST_F(ResolveTest, ALookupThatThrowsResolvesToNothing) {
    NameLookup lookup = [](const std::string&, const std::string&, const addrinfo&) -> std::vector<sockaddr_storage> {
        throw std::runtime_error("resolver gone");
    };
    // Had the exception left `resolve`, `await` would throw it here and the test would fail.
    EXPECT_EQ(await(resolve({"stun.example.test", 3478}, AF_UNSPEC, lookup, runtime)), std::nullopt);
}

// glibc's AI_ADDRCONFIG hides IPv6 answers, ::1 included, on machines without an IPv6 address of
// their own beyond loopback.
bool machineHasIPv6() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // An interface may come without an address, and the cast below holds only for AF_INET6.
        // Any IPv6 address but ::1 counts, link-local included; a failed `getifaddrs` counts as
        // none, which skips the cases that need IPv6.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        found = !IN6_IS_ADDR_LOOPBACK(&ipv6->sin6_addr);
    }
    freeifaddrs(list);
    return found;
}

TEST_F(ResolveTest, ResolvesLoopbackNamesWithTheSystemResolver) {
    struct Case {
        std::string host;
        int family;
        std::optional<TransportAddress> expected;
        bool needsIPv6;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", AF_UNSPEC, TransportAddress::fromText("127.0.0.1", 3478), false},
        {"127.0.0.1", AF_INET, TransportAddress::fromText("127.0.0.1", 3478), false},
        {"localhost", AF_UNSPEC, TransportAddress::fromText("127.0.0.1", 3478), false},
        {"localhost", AF_INET, TransportAddress::fromText("127.0.0.1", 3478), false},
        {"::1", AF_INET, std::nullopt, false},
        {"::1", AF_UNSPEC, TransportAddress::fromText("::1", 3478), true},
        {"::1", AF_INET6, TransportAddress::fromText("::1", 3478), true},
    };
    const bool hasIPv6 = machineHasIPv6();
    for (const auto& c : cases) {
        if (c.needsIPv6 && !hasIPv6) continue;
        SCOPED_TRACE(c.host + " family " + std::to_string(c.family));
        // On the test's own runtime: a lookup still running on another one when the test ends
        // would hand its result to a runtime that is gone.
        EXPECT_EQ(await(resolve({c.host, 3478}, c.family, systemNameLookup, runtime)), c.expected);
    }
}

}  // namespace
}  // namespace amberglade::away
