// TurnAllocation against a scripted server on loopback, in virtual time: every request the
// allocation sends is read and answered (or not) by the test.
#include "CoroutineOutcome.h"
#include "amberglade/connectivity/TurnAllocation.h"
#include "amberglade/core/VirtualClock.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace amberglade::connectivity {
namespace {

using testing::Outcome;

using namespace std::chrono_literals;
using Kind = StunMessage::Kind;

const Bytes loopbackIP{127, 0, 0, 1};
const std::string username = "user";
const std::string password = "pass";
const std::string realm = "realm";
const Bytes longTermKey = StunMessage::longTermKey(username, realm, password);
// Only ever written into attributes: the allocation sends to nothing but the server.
const TransportAddress relayed{{127, 0, 0, 9}, 50000};
const TransportAddress peerA{{127, 0, 0, 2}, 7000};
const TransportAddress peerB{{127, 0, 0, 3}, 7001};
const TransportAddress peerC{{127, 0, 0, 4}, 7002};
const TransportAddress peerIPv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7000};

// Names a table row in failure messages.
template <class Row>
requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::vector<std::uint16_t> typesOf(const StunMessage& message) {
    std::vector<std::uint16_t> types;
    for (const auto& attribute : message.attributes) types.push_back(attribute.type);
    return types;
}

std::optional<TransportAddress> xorPeerOf(const StunMessage& message) {
    const auto value = message.attribute(StunMessage::xorPeerAddress);
    return value ? StunMessage::addressFromXor(*value, message.transactionID) : std::nullopt;
}

Bytes lifetimeBytes(std::uint32_t seconds) {
    return {static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
            static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)};
}

class TurnAllocationTest : public ::testing::Test {
protected:
    struct Received {
        Bytes datagram;
        std::optional<StunMessage> message;
        Duration at;
    };

    void SetUp() override {
        onQueue([&] {
            clientSocket = UdpSocket::make(UdpSocket::Family::ipv4, 0, true, 0, queue);
            serverSocket = UdpSocket::make(UdpSocket::Family::ipv4, 0, true, 0, queue);
        });
        serverAddress = {loopbackIP, serverSocket->port()};
        clientAddress = {loopbackIP, clientSocket->port()};
        allocation = TurnAllocation::make({serverAddress, username, password}, clientSocket, queue);
        onQueue([&] {
            std::weak_ptr<TurnAllocation> weak = allocation;
            clientSocket->setOnDatagram(
                [weak, server = serverAddress](const Bytes& datagram, const TransportAddress& from) {
                    if (auto owner = weak.lock(); owner && from == server) owner->handle(datagram);
                });
            allocation->setOnPeerData(
                [this](const Bytes& data, const TransportAddress& peer) { peerData.emplace_back(data, peer); });
            serverSocket->setOnDatagram([this](const Bytes& datagram, const TransportAddress&) {
                auto message = StunMessage::parse(datagram);
                received.push_back({datagram, message, clock.now()});
                if (message && message->kind == Kind::request && respond) respond(*message);
            });
        });
    }

    void TearDown() override {
        // Scripts refer to the test body's locals, gone by now.
        respond = nullptr;
        onQueue([&] {
            if (allocation) allocation->close();
        });
        // Lets every transaction run out, so that no timer outlives the fixture.
        runtime.advance(10s);
        onQueue([&] {
            clientSocket->close();
            serverSocket->close();
        });
        allocation.reset();
        clientSocket.reset();
        serverSocket.reset();
        runtime.runUntilIdle();
    }

    void onQueue(const std::function<void()>& block) {
        queue.async(block);
        runtime.runUntilIdle();
    }

    template <class T>
    std::shared_ptr<Outcome<T>> start(Awaitable<T> task) {
        auto outcome = std::make_shared<Outcome<T>>();
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(queue.executor(), std::move(task), [outcome](std::exception_ptr error) {
                outcome->ended = true;
                outcome->error = error;
                if (!error) outcome->value = true;
            });
        } else {
            boost::asio::co_spawn(queue.executor(), std::move(task), [outcome](std::exception_ptr error, T value) {
                outcome->ended = true;
                outcome->error = error;
                if (!error) outcome->value = std::move(value);
            });
        }
        runtime.runUntilIdle();
        return outcome;
    }

    // The server's side; on the queue.
    void reply(const StunMessage& request, Kind kind, std::vector<StunMessage::Attribute> attributes, bool sign) {
        const StunMessage response{request.method, kind, request.transactionID, std::move(attributes)};
        serverSocket->send(response.encode(sign ? std::optional(longTermKey) : std::nullopt, true).value(),
                           clientAddress);
    }
    static StunMessage::Attribute errorCode(int code) {
        return {StunMessage::errorCodeType,
                {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)}};
    }
    void challenge(const StunMessage& request, int code, const std::string& nonce) {
        reply(request, Kind::error,
              {errorCode(code), {StunMessage::realm, bytesOf(realm)}, {StunMessage::nonce, bytesOf(nonce)}}, false);
    }
    void refuse(const StunMessage& request, int code) { reply(request, Kind::error, {errorCode(code)}, true); }
    void succeed(const StunMessage& request) {
        std::vector<StunMessage::Attribute> attributes;
        if (request.method == StunMessage::allocate) {
            attributes.push_back(
                {StunMessage::xorRelayedAddress, StunMessage::xorAddress(relayed, request.transactionID)});
        }
        reply(request, Kind::success, attributes, true);
    }
    // As a TURN server with long-term credentials does: unsigned requests are challenged.
    void answerAsServer(const StunMessage& request) {
        if (request.attribute(StunMessage::messageIntegrity)) {
            succeed(request);
        } else {
            challenge(request, 401, "nonce-1");
        }
    }

    std::vector<StunMessage> requests(std::optional<StunMessage::Method> method = std::nullopt) const {
        std::vector<StunMessage> found;
        for (const auto& datagram : received) {
            if (datagram.message && datagram.message->kind == Kind::request &&
                (!method || datagram.message->method == *method)) {
                found.push_back(*datagram.message);
            }
        }
        return found;
    }

    void allocateAsServerAnswers() {
        respond = [this](const StunMessage& request) { answerAsServer(request); };
        const auto allocated = start(allocation->allocate());
        ASSERT_TRUE(allocated->ended);
        ASSERT_EQ(allocated->value, relayed) << allocated->errorText();
        received.clear();
    }

    VirtualClock clock;
    Runtime runtime{Runtime::Options{0, &clock}};
    SerialQueue queue{"turn-allocation-test", runtime};
    std::shared_ptr<UdpSocket> clientSocket;
    std::shared_ptr<UdpSocket> serverSocket;
    TransportAddress serverAddress;
    TransportAddress clientAddress;
    std::shared_ptr<TurnAllocation> allocation;
    std::vector<Received> received;
    // Called with every request the server gets; unset, the server stays silent.
    std::function<void(const StunMessage& request)> respond;
    std::vector<std::pair<Bytes, TransportAddress>> peerData;
};

TEST_F(TurnAllocationTest, SignsRequestsOnlyOnceChallenged) {
    respond = [this](const StunMessage& request) { answerAsServer(request); };
    const auto allocated = start(allocation->allocate());
    ASSERT_TRUE(allocated->ended);
    EXPECT_EQ(allocated->value, relayed) << allocated->errorText();

    const auto sent = requests(StunMessage::allocate);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(typesOf(sent[0]),
              (std::vector<std::uint16_t>{StunMessage::requestedTransport, StunMessage::fingerprint}));
    EXPECT_EQ(sent[0].attribute(StunMessage::requestedTransport), (Bytes{17, 0, 0, 0}));
    EXPECT_EQ(typesOf(sent[1]), (std::vector<std::uint16_t>{StunMessage::requestedTransport, StunMessage::username,
                                                            StunMessage::realm, StunMessage::nonce,
                                                            StunMessage::messageIntegrity, StunMessage::fingerprint}));
    EXPECT_EQ(sent[1].attribute(StunMessage::username), bytesOf(username));
    EXPECT_EQ(sent[1].attribute(StunMessage::realm), bytesOf(realm));
    EXPECT_EQ(sent[1].attribute(StunMessage::nonce), bytesOf("nonce-1"));
    EXPECT_NE(sent[0].transactionID, sent[1].transactionID);
    EXPECT_FALSE(StunMessage::isAuthentic(received[0].datagram, longTermKey));
    EXPECT_TRUE(StunMessage::isAuthentic(received[1].datagram, longTermKey));
}

struct Reply {
    Kind kind;
    std::optional<int> code;
    std::optional<std::string> nonce;
    bool withRealm = true;
    bool withRelayedAddress = true;
};

struct ExchangeCase {
    const char* name;
    std::vector<Reply> replies;                          // one per request, in order
    std::vector<std::optional<std::string>> noncesSent;  // the NONCE of each request; none: unsigned
    std::string outcome;                                 // "allocated" or the error's text
};

class TurnExchangeTest : public TurnAllocationTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(TurnExchangeTest, FollowsTheServersAnswers) {
    const auto& script = GetParam();
    std::size_t next = 0;
    respond = [&](const StunMessage& request) {
        ASSERT_LT(next, script.replies.size());
        const Reply& answer = script.replies[next++];
        std::vector<StunMessage::Attribute> attributes;
        if (answer.code) attributes.push_back(errorCode(*answer.code));
        if (answer.kind == Kind::error && answer.withRealm) attributes.push_back({StunMessage::realm, bytesOf(realm)});
        if (answer.nonce) attributes.push_back({StunMessage::nonce, bytesOf(*answer.nonce)});
        if (answer.kind == Kind::success && answer.withRelayedAddress) {
            attributes.push_back(
                {StunMessage::xorRelayedAddress, StunMessage::xorAddress(relayed, request.transactionID)});
        }
        const bool challenge = answer.code == 401 || answer.code == 438;
        reply(request, answer.kind, attributes, !challenge && request.attribute(StunMessage::messageIntegrity));
    };
    const auto allocated = start(allocation->allocate());

    ASSERT_TRUE(allocated->ended);
    EXPECT_EQ(allocated->value ? "allocated" : allocated->errorText(), script.outcome);
    EXPECT_EQ(allocation->relayedAddress().has_value(), allocated->value.has_value());
    const auto sent = requests();
    ASSERT_EQ(sent.size(), script.noncesSent.size());
    std::set<Bytes> ids;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ids.insert(sent[i].transactionID);
        const auto& nonce = script.noncesSent[i];
        EXPECT_EQ(sent[i].attribute(StunMessage::nonce), nonce ? std::optional(bytesOf(*nonce)) : std::nullopt) << i;
        EXPECT_EQ(StunMessage::isAuthentic(received[i].datagram, longTermKey), nonce.has_value()) << i;
        if (nonce) {
            EXPECT_EQ(sent[i].attribute(StunMessage::realm), bytesOf(realm)) << i;
        }
    }
    EXPECT_EQ(ids.size(), sent.size());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, TurnExchangeTest,
    ::testing::Values(
        ExchangeCase{"ChallengeThenSuccess",
                     {{Kind::error, 401, "n1"}, {Kind::success, {}, {}}},
                     {std::nullopt, "n1"},
                     "allocated"},
        ExchangeCase{"ThreeChallenges",
                     {{Kind::error, 401, "n1"}, {Kind::error, 401, "n2"}, {Kind::error, 401, "n3"}},
                     {std::nullopt, "n1", "n2"},
                     "refused(Optional(401))"},
        ExchangeCase{"StaleNonceWithoutRealm",
                     {{Kind::error, 401, "n1"}, {Kind::error, 438, "n2", false}, {Kind::success, {}, {}}},
                     {std::nullopt, "n1", "n2"},
                     "allocated"},
        ExchangeCase{"ChallengeWithoutNonce",
                     {{Kind::error, 401, "n1"}, {Kind::error, 401, std::nullopt}, {Kind::success, {}, {}}},
                     {std::nullopt, "n1", std::nullopt},
                     "allocated"},
        ExchangeCase{"Forbidden",
                     {{Kind::error, 401, "n1"}, {Kind::error, 403, {}, false}},
                     {std::nullopt, "n1"},
                     "refused(Optional(403))"},
        ExchangeCase{"ErrorWithoutCode", {{Kind::error, {}, {}, false}}, {std::nullopt}, "refused(nil)"},
        ExchangeCase{
            "SuccessWithoutRelayedAddress", {{Kind::success, {}, {}, false, false}}, {std::nullopt}, "refused(nil)"}),
    [](const auto& test) { return test.param.name; });

struct RealmCase {
    const char* name;
    std::string sent;   // the REALM bytes of the challenge
    std::string keyed;  // the text the key is made of
};

class TurnRealmTest : public TurnAllocationTest, public ::testing::WithParamInterface<RealmCase> {};

TEST_P(TurnRealmTest, KeysWithTheRealmReadAsRepairedUtf8) {
    respond = [&](const StunMessage& request) {
        if (request.attribute(StunMessage::messageIntegrity)) return;
        reply(request, Kind::error,
              {errorCode(401), {StunMessage::realm, bytesOf(GetParam().sent)}, {StunMessage::nonce, bytesOf("n")}},
              false);
    };
    start(allocation->allocate());

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].attribute(StunMessage::realm), bytesOf(GetParam().sent));
    EXPECT_TRUE(
        StunMessage::isAuthentic(received[1].datagram, StunMessage::longTermKey(username, GetParam().keyed, password)));
}

INSTANTIATE_TEST_SUITE_P(Realms, TurnRealmTest,
                         ::testing::Values(RealmCase{"WellFormed", "caf\xC3\xA9", "caf\xC3\xA9"},
                                           RealmCase{"StrayByte", "r\xFF", "r\xEF\xBF\xBD"},
                                           RealmCase{"TruncatedSequence", "\xE2\x82x", "\xEF\xBF\xBDx"},
                                           RealmCase{"OverlongLead", "\xE0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
                                           RealmCase{"Surrogate", "\xED\xA0\x80",
                                                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}),
                         [](const auto& test) { return test.param.name; });

TEST_F(TurnAllocationTest, SilentServerGetsSixCopiesThenNoAnswer) {
    const auto allocated = start(allocation->allocate());
    const Duration first = clock.now();
    runtime.advance(2999ms);
    EXPECT_FALSE(allocated->ended);
    runtime.advance(1ms);
    ASSERT_TRUE(allocated->ended);
    EXPECT_EQ(allocated->errorText(), "noAnswer");
    runtime.advance(10s);

    ASSERT_EQ(received.size(), 6u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].at - first, static_cast<int>(i) * 500ms) << i;
        EXPECT_EQ(received[i].datagram, received[0].datagram) << i;
    }
}

// An allocation under way goes on after its owner, and the queue object it was made with, are gone.
TEST_F(TurnAllocationTest, ItsExchangesOutliveTheQueueObjectItWasMadeWith) {
    auto ownersQueue = std::make_unique<SerialQueue>("turn-allocation-owner", runtime);
    auto orphan = TurnAllocation::make({serverAddress, username, password}, clientSocket, *ownersQueue);
    onQueue([&] {
        clientSocket->setOnDatagram([weak = std::weak_ptr(orphan)](const Bytes& datagram, const TransportAddress&) {
            if (const auto owner = weak.lock()) owner->handle(datagram);
        });
    });
    const auto allocated = start(orphan->allocate());
    orphan.reset();
    ownersQueue.reset();

    // The challenge makes it sign and send again, on the queue it was made with.
    respond = [this](const StunMessage& request) { answerAsServer(request); };
    runtime.advance(500ms);
    ASSERT_TRUE(allocated->ended);
    EXPECT_EQ(allocated->value, relayed) << allocated->errorText();
}

TEST_F(TurnAllocationTest, DropsResponsesNoTransactionAwaits) {
    const auto allocated = start(allocation->allocate());
    runtime.advance(3s);
    ASSERT_EQ(allocated->errorText(), "noAnswer");
    const StunMessage request = *received.front().message;

    onQueue([&] { succeed(request); });
    EXPECT_EQ(allocation->droppedCount(), 1u);
    EXPECT_FALSE(allocation->relayedAddress());

    // A duplicate of a response already taken is as late as one after the time-out.
    respond = [this](const StunMessage& asked) { answerAsServer(asked); };
    const auto again = start(allocation->allocate());
    ASSERT_EQ(again->value, relayed) << again->errorText();
    onQueue([&] { succeed(requests().back()); });
    EXPECT_EQ(allocation->droppedCount(), 2u);
}

struct ForgeryCase {
    const char* name;
    std::optional<Bytes> key;  // what the forger signs with
};

class TurnForgeryTest : public TurnAllocationTest, public ::testing::WithParamInterface<ForgeryCase> {};

TEST_P(TurnForgeryTest, IgnoresUnsignedAnswersToSignedRequests) {
    int answered = 0;
    respond = [&](const StunMessage& request) {
        ++answered;
        if (answered == 1) return challenge(request, 401, "n1");
        if (answered > 2) return succeed(request);
        const StunMessage forged{
            request.method,
            Kind::success,
            request.transactionID,
            {{StunMessage::xorRelayedAddress,
              StunMessage::xorAddress(TransportAddress{{127, 0, 0, 66}, 1}, request.transactionID)}}};
        serverSocket->send(forged.encode(GetParam().key, true).value(), clientAddress);
    };
    const auto allocated = start(allocation->allocate());
    EXPECT_FALSE(allocated->ended);
    EXPECT_EQ(allocation->droppedCount(), 1u);

    runtime.advance(500ms);
    ASSERT_TRUE(allocated->ended);
    EXPECT_EQ(allocated->value, relayed) << allocated->errorText();
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].transactionID, sent[1].transactionID);
}

INSTANTIATE_TEST_SUITE_P(Forgeries, TurnForgeryTest,
                         ::testing::Values(ForgeryCase{"Unsigned", std::nullopt},
                                           ForgeryCase{"WrongPassword",
                                                       StunMessage::longTermKey(username, realm, "guess")}),
                         [](const auto& test) { return test.param.name; });

TEST_F(TurnAllocationTest, PermitsOnlyPeersOfTheRelayedFamily) {
    EXPECT_TRUE(allocation->permissionIPs({peerA}, false).empty());
    allocateAsServerAnswers();
    const TransportAddress peerAOtherPort{peerA.ip, 9};
    const auto ips = allocation->permissionIPs({peerA, peerIPv6, peerAOtherPort, peerB}, false);
    EXPECT_EQ(ips, (std::set<Bytes>{peerA.ip, peerB.ip}));

    respond = [this](const StunMessage& request) {
        if (xorPeerOf(request) == TransportAddress{peerB.ip, 0}) return refuse(request, 403);
        answerAsServer(request);
    };
    const auto permitted = start(allocation->permitAll(ips));
    ASSERT_TRUE(permitted->ended);
    EXPECT_FALSE(permitted->error);

    std::set<Bytes> asked;
    for (const auto& request : requests(StunMessage::createPermission)) {
        const auto peer = xorPeerOf(request).value();
        EXPECT_EQ(peer.port, 0);
        asked.insert(peer.ip);
    }
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(asked, ips);

    // Only the granted one counts as permitted.
    EXPECT_EQ(allocation->permissionIPs({peerA, peerB}, false), (std::set<Bytes>{peerB.ip}));
    EXPECT_EQ(allocation->permissionIPs({peerA, peerB}, true), (std::set<Bytes>{peerA.ip, peerB.ip}));
}

std::optional<std::uint16_t> channelOf(const StunMessage& request) {
    const auto value = request.attribute(StunMessage::channelNumber);
    if (!value || value->size() != 4 || (*value)[2] != 0 || (*value)[3] != 0) return std::nullopt;
    return static_cast<std::uint16_t>((*value)[0] << 8 | (*value)[1]);
}

struct NumberingCase {
    const char* name;
    std::optional<int> firstRefusal;
};

class TurnChannelNumberTest : public TurnAllocationTest, public ::testing::WithParamInterface<NumberingCase> {};

TEST_P(TurnChannelNumberTest, HandsOutEachNumberOnce) {
    allocateAsServerAnswers();
    respond = [this](const StunMessage& request) {
        if (GetParam().firstRefusal && xorPeerOf(request) == peerA) return refuse(request, *GetParam().firstRefusal);
        answerAsServer(request);
    };
    const auto first = start(allocation->bind(peerA, false));
    const auto second = start(allocation->bind(peerB, false));
    ASSERT_TRUE(first->ended && second->ended);
    EXPECT_EQ(first->errorText(), GetParam().firstRefusal ? "refused(Optional(403))" : "");
    EXPECT_FALSE(second->error);
    // A refused peer asks anew and gets a new number; a bound one is left alone.
    start(allocation->bind(peerA, false));

    const auto binds = requests(StunMessage::channelBind);
    ASSERT_EQ(binds.size(), GetParam().firstRefusal ? 3u : 2u);
    EXPECT_EQ(typesOf(binds[0]).at(0), StunMessage::channelNumber);
    EXPECT_EQ(typesOf(binds[0]).at(1), StunMessage::xorPeerAddress);
    EXPECT_EQ(channelOf(binds[0]), 0x4000);
    EXPECT_EQ(xorPeerOf(binds[0]), peerA);
    EXPECT_EQ(channelOf(binds[1]), 0x4001);
    EXPECT_EQ(xorPeerOf(binds[1]), peerB);
    if (GetParam().firstRefusal) {
        EXPECT_EQ(channelOf(binds[2]), 0x4002);
        EXPECT_EQ(xorPeerOf(binds[2]), peerA);
    }
}

INSTANTIATE_TEST_SUITE_P(Bindings, TurnChannelNumberTest,
                         ::testing::Values(NumberingCase{"FirstBound", std::nullopt},
                                           NumberingCase{"FirstRefused", 403}),
                         [](const auto& test) { return test.param.name; });

TEST_F(TurnAllocationTest, BindsEachPeerOnceAndSendsThroughTheChannelOnceBound) {
    allocateAsServerAnswers();
    respond = nullptr;
    const auto binding = start(allocation->bind(peerA, false));
    const auto whileBinding = start(allocation->bind(peerA, false));
    EXPECT_TRUE(whileBinding->ended && !whileBinding->error);
    ASSERT_EQ(requests(StunMessage::channelBind).size(), 1u);

    onQueue([&] { allocation->send(bytesOf("hi"), peerA); });
    const auto indication = received.back().message;
    ASSERT_TRUE(indication);
    EXPECT_EQ(indication->kind, Kind::indication);
    EXPECT_EQ(indication->method, StunMessage::send);
    EXPECT_EQ(typesOf(*indication), (std::vector<std::uint16_t>{StunMessage::xorPeerAddress, StunMessage::dataType}));
    EXPECT_EQ(xorPeerOf(*indication), peerA);
    EXPECT_EQ(indication->attribute(StunMessage::dataType), bytesOf("hi"));

    onQueue([&] { succeed(requests(StunMessage::channelBind).front()); });
    ASSERT_TRUE(binding->ended);
    EXPECT_FALSE(binding->error);
    const auto afterBinding = start(allocation->bind(peerA, false));
    EXPECT_TRUE(afterBinding->ended && !afterBinding->error);
    EXPECT_EQ(requests(StunMessage::channelBind).size(), 1u);

    onQueue([&] { allocation->send(bytesOf("hello"), peerA); });
    EXPECT_EQ(received.back().datagram, (Bytes{0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}));
    onQueue([&] { allocation->send(bytesOf("other"), peerB); });
    ASSERT_TRUE(received.back().message);
    EXPECT_EQ(received.back().message->method, StunMessage::send);
}

Bytes dataIndication(std::vector<StunMessage::Attribute> attributes) {
    return StunMessage{StunMessage::data, Kind::indication, StunMessage::newTransactionID(), std::move(attributes)}
        .encode()
        .value();
}

Bytes dataIndicationFrom(const TransportAddress& peer, std::optional<Bytes> data) {
    StunMessage message{StunMessage::data, Kind::indication, StunMessage::newTransactionID(), {}};
    message.attributes.push_back({StunMessage::xorPeerAddress, StunMessage::xorAddress(peer, message.transactionID)});
    if (data) message.attributes.push_back({StunMessage::dataType, *data});
    return message.encode().value();
}

struct IncomingCase {
    const char* name;
    Bytes datagram;
    std::optional<std::pair<Bytes, TransportAddress>> delivered;  // none: dropped
};

class TurnIncomingTest : public TurnAllocationTest, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(TurnIncomingTest, DeliversPeerDataAndDropsTheRest) {
    allocateAsServerAnswers();
    const auto bound = start(allocation->bind(peerA, false));
    ASSERT_TRUE(bound->ended && !bound->error);

    onQueue([&] { allocation->handle(GetParam().datagram); });
    if (GetParam().delivered) {
        EXPECT_EQ(peerData, (std::vector{*GetParam().delivered}));
        EXPECT_EQ(allocation->droppedCount(), 0u);
    } else {
        EXPECT_TRUE(peerData.empty());
        EXPECT_EQ(allocation->droppedCount(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, TurnIncomingTest,
    ::testing::Values(
        IncomingCase{"ChannelDataWithPadding", {0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0}, {{bytesOf("abc"), peerA}}},
        IncomingCase{"ChannelDataOnUnknownChannel", {0x40, 0x05, 0x00, 0x01, 'a'}, std::nullopt},
        IncomingCase{"ChannelDataLongerThanDatagram", {0x40, 0x00, 0x00, 0x09, 'a', 'b'}, std::nullopt},
        IncomingCase{"ChannelDataCutShort", {0x40, 0x00}, std::nullopt},
        IncomingCase{"DataIndication", dataIndicationFrom(peerB, bytesOf("xyz")), {{bytesOf("xyz"), peerB}}},
        IncomingCase{"DataIndicationWithoutData", dataIndicationFrom(peerB, std::nullopt), std::nullopt},
        IncomingCase{"DataIndicationWithBadPeer",
                     dataIndication({{StunMessage::xorPeerAddress, {0, 1}}, {StunMessage::dataType, bytesOf("x")}}),
                     std::nullopt},
        IncomingCase{"NotStun", {0x17, 0x03, 0x03, 0x00, 0x01}, std::nullopt},
        IncomingCase{"RequestFromServer",
                     StunMessage{StunMessage::binding, Kind::request, Bytes(12, 7), {}}.encode().value(),
                     std::nullopt}),
    [](const auto& test) { return test.param.name; });

TEST_F(TurnAllocationTest, RefreshesEvery240sWhatWasGranted) {
    allocateAsServerAnswers();
    start(allocation->permitAll({peerA.ip}));
    start(allocation->bind(peerC, false));
    received.clear();

    for (int round = 1; round <= 2; ++round) {
        runtime.advance(240s - 1ms);
        EXPECT_TRUE(received.empty()) << round;
        runtime.advance(1ms);
        const auto sent = requests();
        ASSERT_EQ(sent.size(), 3u) << round;
        EXPECT_EQ(sent[0].method, StunMessage::refresh);
        EXPECT_EQ(sent[0].attribute(StunMessage::lifetime), lifetimeBytes(600));
        EXPECT_EQ(sent[1].method, StunMessage::createPermission);
        EXPECT_EQ(xorPeerOf(sent[1]), (TransportAddress{peerA.ip, 0}));
        EXPECT_EQ(sent[2].method, StunMessage::channelBind);
        EXPECT_EQ(channelOf(sent[2]), 0x4000);
        EXPECT_EQ(xorPeerOf(sent[2]), peerC);
        received.clear();
    }
}

TEST_F(TurnAllocationTest, CloseSendsTheReleaseBeforeTheSocketCloses) {
    allocateAsServerAnswers();
    onQueue([&] {
        allocation->close();
        clientSocket->close();
    });
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, StunMessage::refresh);
    EXPECT_EQ(typesOf(sent[0]).front(), StunMessage::lifetime);
    EXPECT_EQ(sent[0].attribute(StunMessage::lifetime), lifetimeBytes(0));
    EXPECT_TRUE(StunMessage::isAuthentic(received[0].datagram, longTermKey));
}

struct ReleaseCase {
    const char* name;
    std::vector<std::optional<Reply>> replies;  // one per release transaction, in order; none: silence
    std::vector<std::string> noncesSent;        // the NONCE of each release transaction
    Duration socketClosesAfter;                 // counted from close()
    int answeredCopy = 1;                       // which copy of each transaction the server answers
};

class TurnReleaseTest : public TurnAllocationTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(TurnReleaseTest, RetriesWithTheNewNonceThenClosesTheSocketLeavingNothing) {
    const auto& script = GetParam();
    allocateAsServerAnswers();
    std::vector<Bytes> transactions;
    std::map<Bytes, int> copies;
    respond = [&](const StunMessage& request) {
        if (++copies[request.transactionID] == 1) transactions.push_back(request.transactionID);
        if (copies[request.transactionID] != script.answeredCopy) return;
        const auto index = static_cast<std::size_t>(
            std::find(transactions.begin(), transactions.end(), request.transactionID) - transactions.begin());
        ASSERT_LT(index, script.replies.size());
        const auto& answer = script.replies[index];
        if (!answer) return;
        if (answer->kind == Kind::success) return succeed(request);
        if (answer->code == 401 || answer->code == 438) return challenge(request, *answer->code, answer->nonce.value());
        refuse(request, answer->code.value());
    };
    std::weak_ptr<TurnAllocation> released = allocation;
    onQueue([&] { allocation->close(); });
    allocation.reset();
    if (script.socketClosesAfter > Duration::zero()) {
        runtime.advance(script.socketClosesAfter - 1ms);
        EXPECT_FALSE(clientSocket->isClosed());
        runtime.advance(1ms);
    }
    EXPECT_TRUE(clientSocket->isClosed());
    EXPECT_TRUE(released.expired());
    EXPECT_EQ(clock.pendingTimers(), 0u);

    ASSERT_EQ(transactions.size(), script.noncesSent.size());
    for (std::size_t i = 0; i < transactions.size(); ++i) {
        const auto sent = std::find_if(received.begin(), received.end(), [&](const Received& each) {
            return each.message && each.message->transactionID == transactions[i];
        });
        ASSERT_NE(sent, received.end());
        EXPECT_EQ(sent->message->method, StunMessage::refresh) << i;
        EXPECT_EQ(sent->message->attribute(StunMessage::lifetime), lifetimeBytes(0)) << i;
        EXPECT_EQ(sent->message->attribute(StunMessage::nonce), bytesOf(script.noncesSent[i])) << i;
        EXPECT_TRUE(StunMessage::isAuthentic(sent->datagram, longTermKey)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TurnReleaseTest,
    ::testing::Values(ReleaseCase{"Released", {Reply{Kind::success, {}, {}}}, {"nonce-1"}, Duration::zero()},
                      ReleaseCase{"StaleNonce",
                                  {Reply{Kind::error, 438, "nonce-2"}, Reply{Kind::success, {}, {}}},
                                  {"nonce-1", "nonce-2"},
                                  Duration::zero()},
                      ReleaseCase{"Unauthorized",
                                  {Reply{Kind::error, 401, "nonce-2"}, Reply{Kind::success, {}, {}}},
                                  {"nonce-1", "nonce-2"},
                                  Duration::zero()},
                      ReleaseCase{"StaleNonceEveryTime",
                                  {Reply{Kind::error, 438, "nonce-2"}, Reply{Kind::error, 438, "nonce-3"},
                                   Reply{Kind::error, 438, "nonce-4"}},
                                  {"nonce-1", "nonce-2", "nonce-3"},
                                  Duration::zero()},
                      ReleaseCase{"Refused", {Reply{Kind::error, 437, {}}}, {"nonce-1"}, Duration::zero()},
                      ReleaseCase{"Silent", {std::nullopt}, {"nonce-1"}, 3s},
                      ReleaseCase{"SilentAfterStaleNonce",
                                  {Reply{Kind::error, 438, "nonce-2"}, std::nullopt},
                                  {"nonce-1", "nonce-2"},
                                  3s},
                      // Each retry would start a transaction of its own 3 s: the release ends at 3 s in all.
                      ReleaseCase{"StaleNonceAtEverySixthCopy",
                                  {Reply{Kind::error, 438, "nonce-2"}, Reply{Kind::error, 438, "nonce-3"},
                                   Reply{Kind::error, 438, "nonce-4"}},
                                  {"nonce-1", "nonce-2"},
                                  3s,
                                  6}),
    [](const auto& test) { return test.param.name; });

struct ClosingCase {
    const char* name;
    bool whileAllocating;
};

class TurnClosingTest : public TurnAllocationTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(TurnClosingTest, ClosedAllocationNeverRefreshes) {
    if (GetParam().whileAllocating) {
        respond = [this](const StunMessage& request) {
            if (!request.attribute(StunMessage::messageIntegrity)) answerAsServer(request);
        };
        const auto allocated = start(allocation->allocate());
        const auto held = requests().back();
        onQueue([&] { allocation->close(); });
        onQueue([&] { succeed(held); });
        ASSERT_EQ(allocated->value, relayed) << allocated->errorText();
        // The release, held as well, ends only now: it closes the socket the allocation came on.
        onQueue([&] { succeed(requests(StunMessage::refresh).back()); });
    } else {
        allocateAsServerAnswers();
        onQueue([&] { allocation->close(); });
    }
    received.clear();
    runtime.advance(1000s);
    EXPECT_TRUE(requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Moments, TurnClosingTest,
                         ::testing::Values(ClosingCase{"AfterAllocating", false}, ClosingCase{"WhileAllocating", true}),
                         [](const auto& test) { return test.param.name; });

struct MidAllocationCase {
    const char* name;
    std::optional<Reply> allocateAnswer;  // to the signed Allocate under way at the close; none: silence
    bool allocated;
    Duration releasedAfter;  // counted from close()
};

class TurnMidAllocationCloseTest : public TurnAllocationTest,
                                   public ::testing::WithParamInterface<MidAllocationCase> {};

// A release that overtook the Allocate under way would leave what the Allocate made to run out on its
// own; and an Allocate the close cut short says nothing against the server or its credentials.
TEST_P(TurnMidAllocationCloseTest, TheReleaseFollowsTheAllocatesOutcome) {
    const auto& script = GetParam();
    respond = [this](const StunMessage& request) {
        if (!request.attribute(StunMessage::messageIntegrity)) answerAsServer(request);
    };
    const auto allocated = start(allocation->allocate());
    const auto held = requests(StunMessage::allocate).back();
    runtime.advance(1s);
    respond = [this](const StunMessage& request) {
        if (request.method == StunMessage::refresh) succeed(request);
    };
    received.clear();
    onQueue([&] { allocation->close(); });
    EXPECT_TRUE(requests(StunMessage::refresh).empty());

    runtime.advance(500ms);
    if (script.allocateAnswer) {
        onQueue([&] {
            if (script.allocateAnswer->kind == Kind::success) return succeed(held);
            challenge(held, script.allocateAnswer->code.value(), "nonce-2");
        });
    }
    if (script.releasedAfter > 500ms) {
        runtime.advance(script.releasedAfter - 500ms - 1ms);
        EXPECT_TRUE(requests(StunMessage::refresh).empty());
        runtime.advance(1ms);
    }
    ASSERT_TRUE(allocated->ended);
    EXPECT_EQ(allocated->value.has_value(), script.allocated) << allocated->errorText();
    EXPECT_FALSE(allocation->hasFailed());
    const auto releases = requests(StunMessage::refresh);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].attribute(StunMessage::lifetime), lifetimeBytes(0));
    EXPECT_TRUE(clientSocket->isClosed());
    for (const auto& request : requests(StunMessage::allocate)) EXPECT_EQ(request.transactionID, held.transactionID);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TurnMidAllocationCloseTest,
    ::testing::Values(MidAllocationCase{"Allocated", Reply{Kind::success, {}, {}}, true, 500ms},
                      MidAllocationCase{"Challenged", Reply{Kind::error, 438, "nonce-2"}, false, 500ms},
                      // The Allocate's own time-out, 3 s after it began, a second before the close.
                      MidAllocationCase{"Unanswered", std::nullopt, false, 2s}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace amberglade::connectivity
