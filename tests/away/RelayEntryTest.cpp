/*
 * Tests how a TURN entry is obtained and turned into an address. `parse` takes one URL with its
 * credentials, `first` searches the service's JSON for a server with a usable URL, and `resolved`
 * looks the host up and gives an address with the same credentials. Parsing and searching are
 * plain table tests. Resolution is a coroutine, so it is spawned on a queue while the test thread
 * waits on a future; three tests pass in a lookup of their own and the last uses the system
 * resolver.
 */
#include "amberglade/away/RelayEntry.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace amberglade::connectivity {
// Internal linkage: another test of this binary prints TransportAddress on its own.
static void PrintTo(const RelayServer& relay, std::ostream* stream) {
    *stream << relay.address.description() << " user '" << relay.username << "' password '" << relay.password << "'";
}
}  // namespace amberglade::connectivity

namespace amberglade::away {

// Lets googletest show the fields when a comparison fails. It is found by argument-dependent
// lookup, so it has to stay in the namespace of the type.
static void PrintTo(const RelayEntry& entry, std::ostream* stream) {
    *stream << "host '" << entry.server.host << "' port " << entry.server.port << " user '" << entry.username
            << "' password '" << entry.password << "'";
}

namespace {

using connectivity::RelayServer;
using connectivity::TransportAddress;
using namespace std::chrono_literals;

TEST(RelayEntryTest, ParsesUsableTurnURLs) {
    struct Case {
        std::string url;
        Rendezvous::Server server;
    };
    // Outside brackets the last colon starts the port: 2001:db8::7 becomes host "2001:db8:" and
    // port 7, and ::1 becomes host ":" and port 1. Brackets keep an IPv6 host whole and are
    // dropped. Without a port 3478 is used; 0 to 65535 pass, and leading zeros do not count. The
    // query begins at the first question mark, so the colon in "x=1:5" is no port. The first
    // parameter named exactly "transport" decides, its value in any letter case.
    const std::vector<Case> cases = {
        {"turn:relay.example.test", {"relay.example.test", 3478}},
        {"turn:relay.example.test:3479", {"relay.example.test", 3479}},
        {"turn:192.0.2.1:3479?transport=UDP", {"192.0.2.1", 3479}},
        {"turn:192.0.2.1?transport=udp", {"192.0.2.1", 3478}},
        {"turn:host?transport=uDp", {"host", 3478}},
        {"turn:host?foo=1&transport=udp", {"host", 3478}},
        {"turn:host?&&transport=udp", {"host", 3478}},
        {"turn:host?transport=udp&transport=tcp", {"host", 3478}},
        {"turn:host?foo=1", {"host", 3478}},
        {"turn:host?", {"host", 3478}},
        {"turn:host?Transport=tcp", {"host", 3478}},
        {"turn:host?xtransport=tcp", {"host", 3478}},
        {"turn:host?a?transport=tcp", {"host", 3478}},
        {"turn:host?x=1:5", {"host", 3478}},
        {"turn:[::1]", {"::1", 3478}},
        {"turn:[::1]:5349", {"::1", 5349}},
        {"turn:[2001:db8::1]:3479?transport=udp", {"2001:db8::1", 3479}},
        {"turn:2001:db8::7:3479", {"2001:db8::7", 3479}},
        {"turn:2001:db8::7", {"2001:db8:", 7}},
        {"turn:::1", {":", 1}},
        {"turn:host:0", {"host", 0}},
        {"turn:host:65535", {"host", 65535}},
        {"turn:host:0003479", {"host", 3479}},
        {"turn:Relay.Example.Test", {"Relay.Example.Test", 3478}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto entry = RelayEntry::parse(c.url, "user", "secret");
        ASSERT_TRUE(entry);
        EXPECT_EQ(*entry, (RelayEntry{c.server, "user", "secret"}));
    }
}

TEST(RelayEntryTest, RefusesURLsThatAreNotTurnOverUDPWithAHostAndAPort) {
    // The scheme must be lower-case, and spaces are not trimmed. As the first transport decides,
    // tcp followed by udp fails here although the reverse order passes above. A colon announces a
    // port, which may then not be empty, signed or above 65535; the twenty-digit number does not
    // even fit 64 bits and must be refused, not wrapped. A host is required, inside brackets too.
    for (const std::string url : {
             "",
             "turn:",
             "turns:relay.example.test",
             "turns:relay.example.test:5349?transport=tcp",
             "stun:relay.example.test",
             "TURN:relay.example.test",
             " turn:relay.example.test",
             "turn:host?transport=tcp",
             "turn:host?transport=TCP",
             "turn:host?foo=1&transport=tcp",
             "turn:host?transport=tcp&transport=udp",
             "turn:host?transport=",
             "turn:host?transport=udp ",
             "turn:host?transport=udp2",
             "turn:?transport=udp",
             "turn:[::1",
             "turn:[::1]x",
             "turn:[::1]:",
             "turn:[::1]5349",
             "turn:[::1]:5349x",
             "turn:[]",
             "turn:[]:3478",
             "turn::3478",
             "turn:host:",
             "turn:host:65536",
             "turn:host:99999999999999999999",
             "turn:host:+1",
             "turn:host:-1",
             "turn:host: 1",
             "turn:host:1 ",
             "turn:host:12a",
             "turn:host:3478/path",
         }) {
        EXPECT_FALSE(RelayEntry::parse(url, "user", "secret")) << url;
    }
}

TEST(RelayEntryTest, KeepsTheCredentialsAsGivenAndComparesEveryField) {
    // Empty credentials are allowed, and the colon, space, slash and equals sign pass through
    // unchanged.
    EXPECT_EQ(RelayEntry::parse("turn:h", "", ""), (RelayEntry{{"h", 3478}, "", ""}));
    EXPECT_EQ(RelayEntry::parse("turn:h", "1700000000:mac", "a b/c="),
              (RelayEntry{{"h", 3478}, "1700000000:mac", "a b/c="}));

    const RelayEntry base{{"relay.example.test", 3478}, "user", "secret"};
    // Each of these differs from the base in one field: three in letter case alone, one in the
    // port. Even the host compares by exact case, though DNS would treat both spellings alike.
    const std::vector<RelayEntry> others = {
        {{"Relay.example.test", 3478}, "user", "secret"},
        {{"relay.example.test", 3479}, "user", "secret"},
        {{"relay.example.test", 3478}, "User", "secret"},
        {{"relay.example.test", 3478}, "user", "Secret"},
    };
    EXPECT_EQ(base, RelayEntry(base));
    for (const auto& other : others) EXPECT_NE(base, other);
}

TEST(RelayEntryTest, FindsTheFirstUsableServerOfTheServiceList) {
    struct Case {
        std::string name;
        std::string message;  // what the service sent; `first` sees its "iceServers" value
        std::optional<RelayEntry> expected;
    };
    const RelayEntry a{{"a.test", 3478}, "ua", "pa"};
    const RelayEntry b{{"b.test", 3478}, "ub", "pb"};
    // Servers are tried in order, then each server's URLs, and the first URL that `parse` accepts
    // wins with its own server's credentials. A server is passed over when its user name or
    // credential is missing, its credential is not a string, or its URL list holds a non-string. A
    // member that is not an object is treated more strictly: it voids the whole list, even after a
    // usable server. A bare object counts as a list of one.
    const std::vector<Case> cases = {
        {"a single object", R"({"iceServers": {"urls": "turn:a.test", "username": "ua", "credential": "pa"}})", a},
        {"a list of one, urls as a list",
         R"({"iceServers": [{"urls": ["stun:a.test", "turn:a.test:3479"], "username": "ua", "credential": "pa"}]})",
         RelayEntry{{"a.test", 3479}, "ua", "pa"}},
        {"the first URL that parses wins",
         R"({"iceServers": [{"urls": ["turn:a.test", "turn:b.test"], "username": "ua", "credential": "pa"}]})", a},
        {"the first usable server wins",
         R"({"iceServers": [{"urls": "turn:a.test", "username": "ua", "credential": "pa"},
                            {"urls": "turn:b.test", "username": "ub", "credential": "pb"}]})",
         a},
        {"a first server whose URLs all fail",
         R"({"iceServers": [{"urls": ["turns:a.test", "turn:a.test?transport=tcp"], "username": "ua", "credential": "pa"},
                            {"urls": "turn:b.test", "username": "ub", "credential": "pb"}]})",
         b},
        {"a URL list with a non-string has no URLs",
         R"({"iceServers": [{"urls": ["turn:a.test", 5], "username": "ua", "credential": "pa"},
                            {"urls": ["turn:b.test"], "username": "ub", "credential": "pb"}]})",
         b},
        {"urls neither a string nor a list",
         R"({"iceServers": [{"urls": {"url": "turn:a.test"}, "username": "ua", "credential": "pa"},
                            {"urls": "turn:b.test", "username": "ub", "credential": "pb"}]})",
         b},
        {"no urls", R"({"iceServers": [{"username": "ua", "credential": "pa"}]})", std::nullopt},
        {"an empty URL list", R"({"iceServers": [{"urls": [], "username": "ua", "credential": "pa"}]})", std::nullopt},
        {"a missing credential",
         R"({"iceServers": [{"urls": "turn:a.test", "username": "ua"},
                            {"urls": "turn:b.test", "username": "ub", "credential": "pb"}]})",
         b},
        {"a missing user name",
         R"({"iceServers": [{"urls": "turn:a.test", "credential": "pa"},
                            {"urls": "turn:b.test", "username": "ub", "credential": "pb"}]})",
         b},
        {"a credential that is not a string",
         R"({"iceServers": [{"urls": "turn:a.test", "username": "ua", "credential": 7},
                            {"urls": "turn:b.test", "username": "ub", "credential": "pb"}]})",
         b},
        {"a non-object member voids the list",
         R"({"iceServers": [{"urls": "turn:a.test", "username": "ua", "credential": "pa"}, 5]})", std::nullopt},
        {"a string member voids the list",
         R"({"iceServers": ["turn:b.test", {"urls": "turn:a.test", "username": "ua", "credential": "pa"}]})",
         std::nullopt},
        {"every server unusable",
         R"({"iceServers": [{"urls": "stun:a.test", "username": "ua", "credential": "pa"},
                            {"urls": "turn:b.test?transport=tcp", "username": "ub", "credential": "pb"}]})",
         std::nullopt},
        {"an empty list", R"({"iceServers": []})", std::nullopt},
        {"an empty object", R"({"iceServers": {}})", std::nullopt},
        {"a missing key", R"({"error": "none"})", std::nullopt},
        {"a number", R"({"iceServers": 5})", std::nullopt},
        {"a string", R"({"iceServers": "turn:a.test"})", std::nullopt},
        {"null", R"({"iceServers": null})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = nlohmann::json::parse(c.message);
        const auto servers = message.find("iceServers");
        // A missing key is passed as a null pointer, whereas a JSON null is a value behind a valid
        // pointer; both must give nothing. The pointer leads into `message`, which has to outlive
        // the call.
        EXPECT_EQ(RelayEntry::first(servers == message.end() ? nullptr : &*servers), c.expected);
    }
}

class RelayEntryResolveTest : public ::testing::Test {
protected:
    // Runs `task` on the queue and waits for it; the limit only keeps a broken run from hanging.
    std::optional<RelayServer> await(Awaitable<std::optional<RelayServer>> task) {
        // The future carries the coroutine's result or its exception, and `get` throws that
        // exception again on the test thread.
        auto future = boost::asio::co_spawn(queue.executor(), std::move(task), boost::asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the resolution never ended");
        return future.get();
    }

    // Declared before the queue that is built on it, so that it is destroyed after the queue.
    Runtime runtime{Runtime::Options{2, nullptr}};
    SerialQueue queue{"relay-entry-test", runtime};
};

sockaddr_storage socketAddress(const std::string& text, std::uint16_t port) {
    sockaddr_storage storage{};
    // The text must be a valid address literal, since the optional is read at once. A conversion
    // that gives length 0 fails the test.
    EXPECT_GT(TransportAddress::fromText(text, port)->toSocketAddress(storage), 0u);
    return storage;
}

TEST_F(RelayEntryResolveTest, GivesTheResolvedAddressWithTheEntrysCredentials) {
    struct Case {
        std::string name;
        std::vector<sockaddr_storage> answers;
        std::optional<RelayServer> expected;
    };
    const std::vector<Case> cases = {
        {"an IPv4 answer",
         {socketAddress("127.0.0.1", 3479)},
         RelayServer{*TransportAddress::fromText("127.0.0.1", 3479), "user", "secret"}},
        {"IPv6 before IPv4",
         {socketAddress("::1", 3479), socketAddress("127.0.0.1", 3479)},
         RelayServer{*TransportAddress::fromText("127.0.0.1", 3479), "user", "secret"}},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> asked;
        std::vector<int> families;
        // The lock lets the lookup run on another thread than the test. The captured locals belong
        // to this iteration, which works because `await` returns only after the resolution has
        // ended.
        NameLookup lookup = [&](const std::string& host, const std::string& service, const addrinfo& hints) {
            const std::lock_guard lock(mutex);
            asked.emplace_back(host, service);
            families.push_back(hints.ai_family);
            return host == "relay.test" ? c.answers : std::vector<sockaddr_storage>{};
        };
        const RelayEntry entry{{"relay.test", 3479}, "user", "secret"};
        EXPECT_EQ(await(entry.resolved(lookup, runtime)), c.expected);

        const std::lock_guard lock(mutex);
        // One question covers both families, as AF_UNSPEC asks for IPv4 and IPv6 together, and the
        // port travels as decimal service text.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked.front(), std::make_pair(std::string("relay.test"), std::string("3479")));
        EXPECT_EQ(families.front(), AF_UNSPEC);
    }
}

TEST_F(RelayEntryResolveTest, NeedsNoEntryOnceAsked) {
    NameLookup lookup = [](const std::string&, const std::string& service, const addrinfo&) {
        // The address takes its port from the service text, so 3480 in the result shows that the
        // entry's port came through.
        return std::vector<sockaddr_storage>{
            socketAddress("127.0.0.1", static_cast<std::uint16_t>(std::stoi(service)))};
    };
    std::optional<Awaitable<std::optional<RelayServer>>> task;
    {
        // The entry dies at the end of this block, before the task is awaited. An Asio coroutine
        // does not run its body until it is awaited or spawned, so `resolved` has to hold its own
        // copy of the host, port and credentials.
        auto entry = std::make_unique<RelayEntry>(RelayEntry{{"relay.test", 3480}, "user", "secret"});
        task.emplace(entry->resolved(lookup, runtime));
    }
    EXPECT_EQ(await(std::move(*task)), (RelayServer{*TransportAddress::fromText("127.0.0.1", 3480), "user", "secret"}));
}

TEST_F(RelayEntryResolveTest, ALookupThatThrowsGivesNothing) {
    NameLookup lookup = [](const std::string&, const std::string&, const addrinfo&) -> std::vector<sockaddr_storage> {
        // If this exception left the resolution, it would come out of `await` through the future
        // and fail the test. It has to be turned into an empty result on the way.
        throw std::runtime_error("resolver gone");
    };
    const RelayEntry entry{{"relay.test", 3478}, "user", "secret"};
    EXPECT_EQ(await(entry.resolved(lookup, runtime)), std::nullopt);
}

TEST_F(RelayEntryResolveTest, ResolvesALiteralWithTheSystemResolver) {
    // A numeric address needs no name server, so the result does not depend on the machine's DNS.
    const RelayEntry entry{{"127.0.0.1", 3478}, "user", "secret"};
    // Awaited on the shared runtime, whose threads run the lookup: the resolving thread may still
    // hold the awaiter's executor when the test ends, and the shared runtime outlives every test.
    SerialQueue shared("relay-entry-test.shared", Runtime::shared());
    auto future = boost::asio::co_spawn(shared.executor(), entry.resolved(), boost::asio::use_future);
    // Asserted before `get`, which would otherwise wait without limit.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << "the resolution never ended";
    EXPECT_EQ(future.get(), (RelayServer{*TransportAddress::fromText("127.0.0.1", 3478), "user", "secret"}));
}

}  // namespace
}  // namespace amberglade::away
