// The Viewer's dialer against the fake rendezvous service: every status and body of the two
// exchanges, the key cache, the first network reading, and whole dials to a real away host. All
// agents are loopback-only; the runtime runs on the fixture's virtual clock.
#include "AwayHostFixture.h"
#include "LoopbackLookup.h"

#include "amberglade/away/AwayDialer.h"
#include "amberglade/away/AwayLink.h"
#include "amberglade/connectivity/Digests.h"
#include "amberglade/core/Base64.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace amberglade::away::testing {
namespace {

using amberglade::testing::FakeRendezvous;
using Case = DialError::Case;

// A network the test reports by hand, on the queue the monitor was made for.
class ScriptedNetwork final : public NetworkMonitor {
public:
    struct State : std::enable_shared_from_this<State> {
        explicit State(SerialQueue& queue) : queue(SerialQueue::sharing(queue)) {}
        SerialQueue queue;
        std::mutex mutex;
        Handler handler;
        bool cancelled = false;

        void report(NetworkPath path) {
            queue.async([self = shared_from_this(), path] {
                Handler current;
                {
                    std::lock_guard lock(self->mutex);
                    if (self->cancelled) return;
                    current = self->handler;
                }
                if (current) current(path);
            });
        }
        bool isCancelled() {
            std::lock_guard lock(mutex);
            return cancelled;
        }
    };

    explicit ScriptedNetwork(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~ScriptedNetwork() override { cancel(); }
    void start(Handler handler) override {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled && !state_->handler) state_->handler = std::move(handler);
    }
    void cancel() override {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        state_->handler = nullptr;
    }

private:
    std::shared_ptr<State> state_;
};

template <class T>
std::future<T> spawn(Runtime& runtime, Awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime.io()), std::move(task), boost::asio::use_future);
}

template <class T>
bool isReady(const std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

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

class AwayDialerTest : public AwayHostTest {
protected:
    void SetUp() override {
        AwayHostTest::SetUp();
        if (!startService()) GTEST_SKIP() << "no fake rendezvous service: " << whyNot_;
    }

    AwayDialerOptions options() {
        AwayDialerOptions options;
        options.certificateAuthorityFile = service_->caFile();
        options.lookup = amberglade::testing::loopbackLookup;
        options.runtime = &runtime_;
        options.wallClock = [this] { return wallNow(); };
        options.makeNetworkMonitor = [this](SerialQueue& queue) {
            auto state = std::make_shared<ScriptedNetwork::State>(queue);
            std::lock_guard lock(mutex_);
            networks_.push_back(state);
            return std::make_unique<ScriptedNetwork>(state);
        };
        return options;
    }

    // The service's count of requests to `endpoint`, once it reached `atLeast` (its events trail
    // its responses a little) or after 2 s.
    std::size_t requests(const std::string& endpoint, std::size_t atLeast) {
        for (int wait = 0; wait < 200 && service_->requests(endpoint) < atLeast; ++wait) {
            std::this_thread::sleep_for(10ms);
        }
        return service_->requests(endpoint);
    }

    std::size_t monitorsMade() {
        std::lock_guard lock(mutex_);
        return networks_.size();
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
        return spawn(runtime_, AwayDialer::fetchKey(macID(keyHash), keyHash, std::move(rendezvous), options()));
    }

    std::future<AwayAnswer> post(const AwayOffer& offer, const Bytes& macKey, const std::string& id) {
        return spawn(runtime_, AwayDialer::post(offer, id, macKey, viewer_, fakeService(), options()));
    }

    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    AwayDialer::Report reporter() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            reports_.push_back(line);
        };
    }

    identity::DeviceIdentity viewer_{identity::P256PrivateKey::generateCompactRepresentable(), "Test Viewer"};
    identity::P256PrivateKey mac_ = identity::P256PrivateKey::generateCompactRepresentable();
    std::vector<std::shared_ptr<ScriptedNetwork::State>> networks_;
    std::vector<std::string> reports_;
};

TEST_F(AwayDialerTest, KeyRequestStatusesBecomeDialErrors) {
    const std::string tooLong = Json{{"publicKey", std::string(AwayDialer::mostBodyBytes, 'A')}}.dump();
    struct Row {
        const char* name;
        std::optional<int> status;  // none: the service's own answer for a Mac without a line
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
    auto fetching = fetchKey(keyHash, rendezvous);
    std::this_thread::sleep_for(200ms);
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
    // The service would now say the Mac is gone; the cache answers instead.
    EXPECT_EQ(fetchKey(connectivity::sha256(key), fakeService()).get(), key);
    EXPECT_EQ(requests("key", 2), 1u);
}

TEST_F(AwayDialerTest, OfferStatusesBecomeDialErrors) {
    struct Row {
        std::optional<int> status;  // none: the service's own answer for a Mac without a line
        Case expected;
    };
    const Row rows[] = {
        {std::nullopt, Case::macOffline}, {403, Case::declined},         {503, Case::noAnswer},
        {504, Case::noAnswer},            {429, Case::tooManyAttempts}, {500, Case::serviceUnreachable},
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
    macPath.password = "the Mac's password here";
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

    // What went out: JSON with the Viewer's key and the offer sealed to the Mac under the offer label.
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

// The line's own replies: a Viewer the Mac does not know is declined; a Mac that says nothing for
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
        auto listing = spawn(runtime_, AwayDialer::currentInterfaces(options()));
        for (int wait = 0; wait < 500 && monitorsMade() == 0; ++wait) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(monitorsMade(), 1u);
        std::shared_ptr<ScriptedNetwork::State> network;
        {
            std::lock_guard lock(mutex_);
            network = networks_.back();
            networks_.clear();
        }
        clock_.advance(500ms);
        if (row.reading) network->report(*row.reading);
        if (!row.reading) {
            clock_.advance(499ms);
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(isReady(listing));
            clock_.advance(1ms);
        }
        ASSERT_EQ(listing.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(listing.get(), row.expected);
        EXPECT_TRUE(network->isCancelled());
        // Too late: nothing is listening any more.
        network->report(NetworkPath{true, {"eth9"}});
        clock_.advance(1s);
    }
}

// Whole dials to the away host: whether or not the link is to follow the network, loopback-only
// settings mean no interface is asked for and none preferred.
TEST_F(AwayDialerTest, DialFindsThePathToTheHostAndHandsBackItsProxy) {
    for (const bool followsNetwork : {true, false}) {
        SCOPED_TRACE(followsNetwork ? "following the network" : "not following");
        clearSpies();
        {
            std::lock_guard lock(mutex_);
            reports_.clear();
        }
        startHostOnline();
        pair(viewer_.privateKey().publicKeyX963());
        const std::size_t offers = service_->requests("offers");

        auto dialing = spawn(runtime_, AwayDialer::dial(identity_.publicKeyHash(), viewer_, fakeService(), 10s,
                                                        followsNetwork, reporter(), options()));
        ASSERT_TRUE(answerRelayRequest({{"error", "no relays today"}})) << service_->log();
        ASSERT_TRUE(advanceUntil([&] { return isReady(dialing); }));
        const auto link = dialing.get();
        ASSERT_TRUE(link);

        EXPECT_EQ(monitorsMade(), 0u);
        // The second dial to the same Mac takes the key from the cache.
        EXPECT_EQ(requests("offers", offers + 1), offers + 1);
        EXPECT_EQ(requests("key", 2), 1u);
        const auto lines = reports();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Found ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(" ms of checks, preferring none: "), std::string::npos) << lines[0];
        EXPECT_TRUE(link->path().has_value());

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

}  // namespace
}  // namespace amberglade::away::testing
