// The Viewer's dialer against the fake rendezvous service: every status and body of the two
// exchanges, the key cache, the first network reading, whole dials to a real away host (with a
// STUN server on loopback), and dials that fail before their offer. All agents are loopback-only;
// the runtime runs on the fixture's virtual clock.
#include "AwayHostFixture.h"
#include "Eventually.h"
#include "LoopbackLookup.h"

#include "amberglade/away/AwayDialer.h"
#include "amberglade/away/AwayLink.h"
#include "amberglade/connectivity/Digests.h"
#include "amberglade/connectivity/StunMessage.h"
#include "amberglade/connectivity/UdpSocket.h"
#include "amberglade/core/Base64.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

namespace amberglade::away::testing {
namespace {

// How many more sockets this process may make before each further one fails as if it had run out of
// descriptors; none counted while negative. Running out for real would starve the sanitizers too,
// which take descriptors of their own for some checks.
std::atomic<int> socketsLeft{-1};

}  // namespace
}  // namespace amberglade::away::testing

// Every socket of this process is made here first, the agent's and the proxy's included, so a test
// can make them fail as they would in a process out of descriptors.
extern "C" int socket(int domain, int type, int protocol) noexcept {
    using Socket = int (*)(int, int, int);
    static const auto made = reinterpret_cast<Socket>(::dlsym(RTLD_NEXT, "socket"));
    auto& left = amberglade::away::testing::socketsLeft;
    for (int count = left.load(); count >= 0;) {
        if (count == 0) {
            errno = EMFILE;
            return -1;
        }
        if (left.compare_exchange_weak(count, count - 1)) break;
    }
    return made(domain, type, protocol);
}

namespace amberglade::away::testing {
namespace {

using amberglade::testing::eventually;
using connectivity::StunMessage;
using connectivity::TransportAddress;
using connectivity::UdpSocket;
using Case = DialError::Case;

// The DialError case the task ended with, or none when it returned.
template <class T>
std::optional<Case> outcome(std::future<T> future) {
    if (future.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the request never ended";
        return std::nullopt;
    }
    try {
        future.get();
        return std::nullopt;
    } catch (const DialError& error) {
        return error.errorCase();
    }
}

std::string base64Url(ByteView bytes) { return Base64Url::encode(bytes, false); }

// A key whose standard Base64 needs "+" or "/" as well as its "=", so that reading it as base64url
// shows whether the alphabet and the padding are both taken.
Bytes keyWithStandardOnlyCharacters() {
    for (;;) {
        Bytes key = identity::P256PrivateKey::generateCompactRepresentable().publicKeyX963();
        const std::string text = Base64::encode(key);
        if (text.find_first_of("+/") != std::string::npos) return key;
    }
}

// What a dial ended with, in a few words a row can name; a link it handed back is closed.
std::string ending(std::future<std::shared_ptr<AwayLink>> dialing) {
    if (dialing.wait_for(30s) != std::future_status::ready) return "still dialing";
    try {
        if (const auto link = dialing.get()) link->close();
        return "a link";
    } catch (const DialError& error) {
        return std::string("dial error ") + error.what();
    } catch (const PathAgent::AgentError& error) {
        return std::string("agent error ") + error.what();
    } catch (const UdpSocket::SocketError& error) {
        return "socket error in " + error.call() + (error.error() == EMFILE ? ": no descriptor left" : ": another");
    } catch (const std::exception& error) {
        return std::string("something else: ") + error.what();
    }
}

// This process's open sockets ("socket:[inode]"): a sanitizer opens pipes of its own (to its
// symbolizer, say) whenever it likes, so only sockets say what a dial left open.
std::set<std::string> openSockets() {
    std::set<std::string> sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:")) sockets.insert(target);
    }
    return sockets;
}

// What each open descriptor is (a socket, a pipe, a file), for a failure's message.
std::string describeDescriptors() {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        text += entry.path().filename().string() + " -> " + (error ? "?" : target.string()) + "\n";
    }
    return text;
}

// While it lives, this process's sockets run out after `allowed` more.
class SocketShortage {
public:
    explicit SocketShortage(int allowed) { socketsLeft = allowed; }
    ~SocketShortage() { socketsLeft = -1; }
    SocketShortage(const SocketShortage&) = delete;
    SocketShortage& operator=(const SocketShortage&) = delete;
};

// A STUN server on 127.0.0.1 or ::1 that answers each plain Binding request with its own address as
// the asker's public one, so its answers show as server-reflexive candidates. Connectivity checks,
// which carry a user name, go unanswered. Throws when this machine has no such loopback address.
class LoopbackStunServer {
public:
    LoopbackStunServer(Runtime& runtime, UdpSocket::Family family)
        : queue_("com.brel.amberglade.test-stun", runtime), socket_(UdpSocket::make(family, 0, true, 0, queue_)) {
        static const Bytes loopbackIPv4{127, 0, 0, 1};
        static const Bytes loopbackIPv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        address_ = {family == UdpSocket::Family::ipv4 ? loopbackIPv4 : loopbackIPv6, socket_->port()};
        // Nothing of the new socket has run on the queue yet.
        socket_->setOnDatagram([this](const Bytes& datagram, const TransportAddress& from) { answer(datagram, from); });
    }
    ~LoopbackStunServer() {
        queue_.sync([this] { socket_->close(); });
    }
    LoopbackStunServer(const LoopbackStunServer&) = delete;
    LoopbackStunServer& operator=(const LoopbackStunServer&) = delete;

    const TransportAddress& address() const { return address_; }

private:
    void answer(const Bytes& datagram, const TransportAddress& from) {
        const auto request = StunMessage::parse(datagram);
        if (!request || request->kind != StunMessage::Kind::request || request->method != StunMessage::binding ||
            request->attribute(StunMessage::username)) {
            return;
        }
        const StunMessage response{
            StunMessage::binding,
            StunMessage::Kind::success,
            request->transactionID,
            {{StunMessage::xorMappedAddressType, StunMessage::xorAddress(address_, request->transactionID)}}};
        if (const auto bytes = response.encode(std::nullopt, true)) socket_->send(*bytes, from);
    }

    SerialQueue queue_;
    std::shared_ptr<UdpSocket> socket_;
    TransportAddress address_;
};

class AwayDialerTest : public AwayDialFixture {
protected:
    // The service's count of requests to `endpoint`, once it reached `atLeast` (its events trail
    // its responses a little) or after the wait ran out.
    std::size_t requests(const std::string& endpoint, std::size_t atLeast) {
        eventually([&] { return service_->requests(endpoint) >= atLeast; });
        return service_->requests(endpoint);
    }

    // An offer of the Viewer's as the dialer would build it, with a user fragment of the test's.
    AwayOffer offer(const std::string& ufrag = "ViewerUf") const {
        connectivity::PathDescription path;
        path.ufrag = ufrag;
        path.password = "a password of twenty-two";
        path.candidates.push_back({connectivity::PathDescription::Candidate::Kind::host, "127.0.0.1", 40000, 1});
        return AwayOffer(path, wallNow());
    }

    std::future<Bytes> fetchKey(const Bytes& keyHash, Rendezvous rendezvous) {
        return spawn(runtime_, AwayDialer::fetchKey(macID(keyHash), keyHash, std::move(rendezvous), dialerOptions()));
    }

    std::future<AwayAnswer> post(const AwayOffer& offer, const Bytes& macKey, const std::string& id) {
        return spawn(runtime_, AwayDialer::post(offer, id, macKey, viewer_, fakeService(), dialerOptions()));
    }

    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    void clearSpiesAndReports() {
        clearSpies();
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

    AwayDialer::Report reporter() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            reports_.push_back(line);
        };
    }

    identity::P256PrivateKey mac_ = identity::P256PrivateKey::generateCompactRepresentable();
    std::vector<std::string> reports_;
};

TEST_F(AwayDialerTest, KeyRequestStatusesBecomeDialErrors) {
    const std::string tooLong = Json{{"publicKey", std::string(AwayDialer::mostBodyBytes, 'A')}}.dump();
    struct Row {
        const char* name;
        std::optional<int> status;  // none: the service's own answer for a host without a line
        std::string body;
        bool closedPort;
        Case expected;
    };
    const Row rows[] = {
        {"no line", std::nullopt, "", false, Case::macOffline},
        {"429", 429, R"({"publicKey":"AAAA"})", false, Case::tooManyAttempts},
        {"500", 500, R"({"publicKey":"AAAA"})", false, Case::serviceUnreachable},
        {"a body over 64 KiB", 200, tooLong, false, Case::serviceUnreachable},
        {"a refused connection", std::nullopt, "", true, Case::serviceUnreachable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.status) {
            ASSERT_TRUE(service_->reply("key", *row.status, row.body));
        }
        const std::size_t before = service_->requests("key");
        const Bytes otherKey = identity::P256PrivateKey::generateCompactRepresentable().publicKeyX963();
        const Bytes keyHash = connectivity::sha256(otherKey);
        EXPECT_EQ(outcome(fetchKey(keyHash, row.closedPort ? unreachableService() : fakeService())), row.expected);
        const std::size_t expected = before + (row.closedPort ? 0 : 1);
        EXPECT_EQ(requests("key", expected), expected);
    }
}

// A service that takes the connection and then says nothing: one deadline ends the whole request.
TEST_F(AwayDialerTest, ASilentServiceIsUnreachableAfterTheDeadline) {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const Rendezvous rendezvous{Url{"https", "127.0.0.1", ntohs(address.sin_port), ""}, std::nullopt, true};

    const Bytes keyHash = connectivity::sha256(mac_.publicKeyX963());
    const std::size_t timers = clock_.pendingTimers();
    auto fetching = fetchKey(keyHash, rendezvous);
    ASSERT_TRUE(eventually([&] { return clock_.pendingTimers() > timers; })) << "the deadline was never set";
    clock_.advance(AwayDialer::requestDeadline - 1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(isReady(fetching));
    clock_.advance(1ms);
    EXPECT_EQ(outcome(std::move(fetching)), Case::serviceUnreachable);
    ::close(silent);
}

TEST_F(AwayDialerTest, KeyIsTakenOnlyWhenItHashesToThePairedHash) {
    const Bytes key = keyWithStandardOnlyCharacters();
    const Bytes foreign = identity::P256PrivateKey::generateCompactRepresentable().publicKeyX963();
    Bytes notAPoint = key;
    notAPoint.back() ^= 1;
    struct Row {
        const char* name;
        Bytes expectedKey;  // what the Viewer paired with
        std::string body;
        std::optional<Case> expected;
    };
    // The accepted row comes last: from then on the cache answers for `key`.
    const Row rows[] = {
        {"a valid key of another Mac", key, Json{{"publicKey", base64Url(foreign)}}.dump(), Case::wrongKey},
        {"bytes that hash right but are no key", notAPoint, Json{{"publicKey", base64Url(notAPoint)}}.dump(),
         Case::wrongKey},
        {"not base64", key, R"({"publicKey":"!!!!"})", Case::wrongKey},
        {"a number", key, R"({"publicKey":7})", Case::wrongKey},
        {"no JSON", key, "publicKey", Case::wrongKey},
        {"standard Base64 with padding", key, Json{{"publicKey", Base64::encode(key)}}.dump(), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(service_->reply("key", 200, row.body));
        auto fetching = fetchKey(connectivity::sha256(row.expectedKey), fakeService());
        if (row.expected) {
            EXPECT_EQ(outcome(std::move(fetching)), row.expected);
        } else {
            EXPECT_EQ(fetching.get(), row.expectedKey);
        }
    }
}

TEST_F(AwayDialerTest, AKeyFetchedOnceIsNotAskedForAgain) {
    const Bytes key = identity::P256PrivateKey::generateCompactRepresentable().publicKeyX963();
    ASSERT_TRUE(service_->reply("key", 200, Json{{"publicKey", base64Url(key)}}.dump()));
    EXPECT_EQ(fetchKey(connectivity::sha256(key), fakeService()).get(), key);
    ASSERT_EQ(requests("key", 1), 1u);
    // The service would now say the host is gone; the cache answers instead.
    EXPECT_EQ(fetchKey(connectivity::sha256(key), fakeService()).get(), key);
    EXPECT_EQ(service_->requests("key"), 1u);
}

TEST_F(AwayDialerTest, OfferStatusesBecomeDialErrors) {
    struct Row {
        std::optional<int> status;  // none: the service's own answer for a host without a line
        Case expected;
    };
    const Row rows[] = {
        {std::nullopt, Case::macOffline},
        {403, Case::declined},
        {503, Case::noAnswer},
        {504, Case::noAnswer},
        {429, Case::tooManyAttempts},
        {500, Case::serviceUnreachable},
        {302, Case::serviceUnreachable},
    };
    const Bytes macKey = mac_.publicKeyX963();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status.value_or(0));
        if (row.status) {
            ASSERT_TRUE(service_->reply("offers", *row.status));
        }
        EXPECT_EQ(outcome(post(offer(), macKey, macID(connectivity::sha256(macKey)))), row.expected);
    }
    EXPECT_EQ(requests("offers", std::size(rows)), std::size(rows));
}

TEST_F(AwayDialerTest, OnlyASealedAnswerToThisOfferIsTaken) {
    const Bytes macKey = mac_.publicKeyX963();
    const Bytes viewerKey = viewer_.privateKey().publicKeyX963();
    const AwayOffer sent = offer("ViewerUf");
    connectivity::PathDescription macPath;
    macPath.ufrag = "MacUfrag";
    macPath.password = "the host's password here";
    const AwayAnswer answer(macPath, sent);
    AwayAnswer toAnother = answer;
    toAnother.inReplyTo = "OtherUfr";
    auto sealed = [&](const AwayAnswer& body, std::string_view info) {
        return Json{{"payload", base64Url(AwayEnvelope::seal(body, viewerKey, mac_, info))}}.dump();
    };
    struct Row {
        const char* name;
        std::string body;
        bool taken;
    };
    const Row rows[] = {
        {"the answer", sealed(answer, AwayEnvelope::answerInfo), true},
        {"an answer to another offer", sealed(toAnother, AwayEnvelope::answerInfo), false},
        {"sealed as an offer", sealed(answer, AwayEnvelope::offerInfo), false},
        {"empty", "", false},
        {"no payload", R"({"answer":"x"})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(service_->reply("offers", 200, row.body));
        auto posting = post(sent, macKey, "someMac");
        if (row.taken) {
            EXPECT_EQ(posting.get(), answer);
        } else {
            EXPECT_EQ(outcome(std::move(posting)), Case::noAnswer);
        }
    }

    // What went out: JSON with the Viewer's key and the offer sealed to the host under the offer label.
    const auto request = service_->waitFor("http");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["method"], "POST");
    EXPECT_EQ((*request)["path"], "/v1/macs/someMac/offers");
    EXPECT_EQ((*request)["contentType"], "application/json");
    const Json body = Json::parse((*request)["body"].get<std::string>());
    EXPECT_EQ(body["sender"], base64Url(viewerKey));
    EXPECT_EQ(body["sender"].get<std::string>().size(), 87u);
    const auto payload = Base64Url::decode(body["payload"].get<std::string>());
    ASSERT_TRUE(payload);
    EXPECT_EQ(AwayEnvelope::openOffer(*payload, viewerKey, mac_, AwayEnvelope::offerInfo), sent);
}

// The line's own replies: a Viewer the host does not know is declined; a host that says nothing for
// 10 s leaves the offer unanswered.
TEST_F(AwayDialerTest, TheMacsLineDecidesTheOffer) {
    startHostOnline();
    const std::string id = macID(identity_.publicKeyHash());
    EXPECT_EQ(outcome(post(offer("Unpaired"), hostKey(), id)), Case::declined);

    pair(viewer_.privateKey().publicKeyX963());
    // The host asks the line for a relay and waits in virtual time that stands still.
    EXPECT_EQ(outcome(post(offer("PairedUf"), hostKey(), id)), Case::noAnswer);
    ASSERT_EQ(requests("offers", 2), 2u);
    const auto events = service_->events();
    std::vector<int> statuses;
    for (const auto& event : events) {
        if (event.value("event", "") == "http") statuses.push_back(event["status"].get<int>());
    }
    EXPECT_EQ(statuses, (std::vector<int>{403, 504}));
}

TEST_F(AwayDialerTest, FirstNetworkReadingOrNothingAfterOneSecond) {
    struct Row {
        const char* name;
        std::optional<NetworkPath> reading;  // reported half a second in
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"satisfied", NetworkPath{true, {"wlan0", "eth1"}}, {"wlan0", "eth1"}},
        {"not satisfied", NetworkPath{false, {"wlan0"}}, {}},
        {"no reading", std::nullopt, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t made = dialNetwork_.monitorsMade();
        auto listing = spawn(runtime_, AwayDialer::currentInterfaces(dialerOptions()));
        ASSERT_TRUE(eventually([&] { return dialNetwork_.monitorsMade() != made; }));
        ASSERT_EQ(dialNetwork_.monitorsMade(), made + 1);
        clock_.advance(500ms);
        if (row.reading) {
            EXPECT_TRUE(dialNetwork_.report(*row.reading));
        }
        if (!row.reading) {
            clock_.advance(499ms);
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(isReady(listing));
            clock_.advance(1ms);
        }
        ASSERT_EQ(listing.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(listing.get(), row.expected);
        // Too late: nothing is listening any more, and the fallback finds the listing done.
        EXPECT_TRUE(dialNetwork_.isCancelled());
        EXPECT_FALSE(dialNetwork_.report(NetworkPath{true, {"eth9"}}));
        clock_.advance(1s);
    }
}

// Whole dials to the away host: whether or not the link is to follow the network, loopback-only
// settings mean no interface is asked for and none preferred.
TEST_F(AwayDialerTest, DialFindsThePathToTheHostAndHandsBackItsProxy) {
    for (const bool followsNetwork : {true, false}) {
        SCOPED_TRACE(followsNetwork ? "following the network" : "not following");
        clearSpiesAndReports();
        const std::size_t offers = service_->requests("offers");
        const auto link = dialHost(10s, followsNetwork, reporter());
        ASSERT_TRUE(link);

        EXPECT_EQ(dialNetwork_.monitorsMade(), 0u);
        // The second dial to the same Mac takes the key from the cache.
        EXPECT_EQ(requests("offers", offers + 1), offers + 1);
        // The service counts in order: a key request of this dial would be counted before its offer.
        EXPECT_EQ(service_->requests("key"), 1u);
        const auto lines = reports();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Found ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(" ms of checks, preferring none: "), std::string::npos) << lines[0];
        EXPECT_TRUE(spawn(runtime_, link->status()).get().path.has_value());

        // The link's port is the Viewer's proxy: what the QUIC client sends there reaches the listener.
        QuietSocket client;
        std::optional<std::pair<std::string, std::uint16_t>> received;
        for (int attempt = 0; attempt < 100 && !received; ++attempt) {
            client.send("hello from away", link->port());
            std::this_thread::sleep_for(20ms);
            received = listener_.receive();
        }
        ASSERT_TRUE(received);
        EXPECT_EQ(received->first, "hello from away");
        link->close();
    }
}

// A STUN server named by a name whose first answer is IPv6, as on an IPv6-only network: the dialer
// asks the name once more for an IPv4 address (for NAT64) and the agent asks the IPv6 server from its
// IPv6 socket; a first answer in IPv4 is taken as it is. The server's answer reaches the offer and
// the report.
TEST_F(AwayDialerTest, AStunServerIsAskedInTheFamilyOfItsNamesFirstAnswer) {
    struct Row {
        const char* name;
        UdpSocket::Family family;  // of the server's only address
        std::vector<int> familiesAsked;
        std::string stunReport;
    };
    const Row rows[] = {
        {"only IPv6", UdpSocket::Family::ipv6, {AF_UNSPEC, AF_INET}, "STUN: lo0/IPv6 answered"},
        {"IPv4", UdpSocket::Family::ipv4, {AF_UNSPEC}, "STUN: lo0/IPv4 answered"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clearSpiesAndReports();
        std::unique_ptr<LoopbackStunServer> stun;
        try {
            stun = std::make_unique<LoopbackStunServer>(runtime_, row.family);
        } catch (const UdpSocket::SocketError& error) {
            GTEST_SKIP() << "no loopback address of that family here: " << error.what();
        }
        struct Asked {
            std::mutex mutex;
            std::vector<int> families;
        };
        const auto asked = std::make_shared<Asked>();
        AwayDialerOptions options = dialerOptions();
        options.lookup = [server = stun->address(), asked](const std::string& host, const std::string& service,
                                                           const addrinfo& hints) -> std::vector<sockaddr_storage> {
            if (host != "stun.test") return amberglade::testing::loopbackLookup(host, service, hints);
            {
                std::lock_guard lock(asked->mutex);
                asked->families.push_back(hints.ai_family);
            }
            const int family = server.isIPv4() ? AF_INET : AF_INET6;
            if (hints.ai_family != AF_UNSPEC && hints.ai_family != family) return {};
            sockaddr_storage address{};
            server.toSocketAddress(address);
            return {address};
        };
        Rendezvous rendezvous = fakeService();
        rendezvous.stunServer = Rendezvous::Server{"stun.test", stun->address().port};

        const auto link = dialHost(rendezvous, options, 10s, false, reporter());
        ASSERT_TRUE(link);
        link->close();

        {
            std::lock_guard lock(asked->mutex);
            EXPECT_EQ(asked->families, row.familiesAsked);
        }
        const auto lines = reports();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" ms of checks, preferring none: " + row.stunReport + "; checks: "), std::string::npos)
            << lines[0];
        const auto posted = service_->waitFor([](const Json& event) {
            return event.value("event", "") == "http" && event.value("endpoint", "") == "offers";
        });
        ASSERT_TRUE(posted) << service_->log();
        const Json body = Json::parse((*posted)["body"].get<std::string>());
        const auto payload = Base64Url::decode(body["payload"].get<std::string>());
        ASSERT_TRUE(payload);
        const AwayOffer offer = AwayEnvelope::openOffer(*payload, viewer_.privateKey().publicKeyX963(),
                                                        identity_.privateKey(), AwayEnvelope::offerInfo);
        std::vector<std::optional<TransportAddress>> reflexive;
        for (const auto& candidate : offer.path.candidates) {
            if (candidate.kind == PathDescription::Candidate::Kind::serverReflexive) {
                reflexive.push_back(candidate.address());
            }
        }
        EXPECT_EQ(reflexive, std::vector<std::optional<TransportAddress>>{stun->address()});
    }
}

// A dial that cannot gather, or cannot make its proxy, throws that error, posts no offer, reports
// nothing and leaves nothing open. Both come from running out of sockets: none for the agent, or
// exactly as many as the agent takes, so none for the proxy.
TEST_F(AwayDialerTest, ADialThatFailsBeforeItsOfferClosesWhatItMade) {
    // From the cache: the key request would need a socket too.
    const Bytes macKey = mac_.publicKeyX963();
    const Bytes macKeyHash = connectivity::sha256(macKey);
    ASSERT_TRUE(service_->reply("key", 200, Json{{"publicKey", base64Url(macKey)}}.dump()));
    ASSERT_EQ(fetchKey(macKeyHash, fakeService()).get(), macKey);

    // One socket per family that has a loopback address here; a family without one fails its
    // gathering either way.
    PathAgent::Options agentOptions;
    agentOptions.loopbackOnly = true;
    const auto trial = PathAgent::make(PathAgent::Role::controlling, agentOptions, runtime_);
    const int agentSockets = static_cast<int>(spawn(runtime_, trial->gather(std::nullopt)).get().candidates.size());
    trial->close();
    ASSERT_GT(agentSockets, 0);

    struct Row {
        const char* name;
        int allowed;  // sockets the dial may still make
        std::string expected;
    };
    const Row rows[] = {
        {"gathering fails", 0, "agent error noPath"},
        {"the proxy cannot be made", agentSockets, "socket error in socket: no descriptor left"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t offers = service_->requests("offers");
        const std::set<std::string> open = openSockets();
        const std::string openBefore = describeDescriptors();
        std::string ended;
        {
            const SocketShortage shortage(row.allowed);
            ended = ending(spawn(runtime_, AwayDialer::dial(macKeyHash, viewer_, fakeService(), 10s, false, reporter(),
                                                            dialerOptions())));
        }
        EXPECT_EQ(ended, row.expected);
        // Fewer is no fault: the service may have closed a connection meanwhile.
        EXPECT_TRUE(eventually([&] { return std::ranges::includes(open, openSockets()); })) << "before the dial:\n"
                                                                                            << openBefore << "now:\n"
                                                                                            << describeDescriptors();
        EXPECT_EQ(service_->requests("offers"), offers);
    }
    EXPECT_TRUE(reports().empty()) << ::testing::PrintToString(reports());
}

}  // namespace
}  // namespace amberglade::away::testing
