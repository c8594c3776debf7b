#include "FakeRendezvous.h"
#include "LoopbackLookup.h"
#include "ScriptedNetworkMonitor.h"

#include "amberglade/away/MailboxLine.h"
#include "amberglade/core/Base64.h"
#include "amberglade/core/Log.h"
#include "amberglade/core/VirtualClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace amberglade::away {
namespace {

using namespace std::chrono_literals;
using testing::FakeRendezvous;
using testing::ScriptedNetwork;
using Json = nlohmann::json;
using State = MailboxLine::State;
using Reply = MailboxLine::Reply;

// Long enough for a frame to cross loopback and be handled on a loaded machine: only for checks
// that something does NOT happen.
constexpr auto quietWait = 300ms;

class MailboxLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!FakeRendezvous::isAvailable(whyNot)) GTEST_SKIP() << whyNot;
        service_ = FakeRendezvous::start(whyNot);
        ASSERT_TRUE(service_) << whyNot;
    }

    void TearDown() override {
        // Letting go is not enough: a block of the line's may be running right now, and it could
        // still report a state to this fixture while it goes.
        if (line_) line_->stop();
        line_.reset();
        // The clock outlives the runtime, but the timers it still holds refer to the runtime's
        // queues: let them all come due (they find nothing to do) while the runtime is there.
        for (int round = 0; round < 10 && clock_.pendingTimers() > 0; ++round) advance(std::chrono::hours(1));
        Log::stopRecording();
    }

    Rendezvous settings(const std::string& host = "rendezvous.test") const {
        return Rendezvous{Url{"https", host, service_->port(), ""}, std::nullopt, true};
    }

    MailboxLineOptions options(std::string authority = {}) {
        MailboxLineOptions options;
        options.certificateAuthorityFile = authority.empty() ? service_->caFile() : authority;
        options.lookup = amberglade::testing::loopbackLookup;
        options.makeNetworkMonitor = network_.maker();
        options.runtime = &runtime_;
        return options;
    }

    void makeLine(Rendezvous rendezvous, MailboxLineOptions options) {
        line_ = MailboxLine::make(
            std::move(rendezvous), identity_,
            [this](State state) {
                std::lock_guard lock(mutex_);
                states_.push_back(state);
                changed_.notify_all();
            },
            [this](Bytes sender, Bytes payload) { return answer(std::move(sender), std::move(payload)); },
            std::move(options));
    }

    // A line that registered on the fake service and is online.
    void startOnline() {
        makeLine(settings(), options());
        line_->start();
        const auto registered = service_->waitFor("registered");
        ASSERT_TRUE(registered) << service_->log();
        ASSERT_TRUE((*registered)["valid"].get<bool>()) << registered->dump();
        ASSERT_TRUE(waitForState(State::online));
        waitForTheLinesQueue();  // the keepalive timer is on the clock
    }

    // The machine's network as the test says it is: when satisfied, on "eth0".
    void reportNetwork(bool satisfied) {
        const auto interfaces = satisfied ? std::vector<std::string>{"eth0"} : std::vector<std::string>{};
        ASSERT_TRUE(network_.report(NetworkPath{satisfied, interfaces})) << "the line follows no network";
    }

    // Returns once the line's queue has finished what it was doing: the network monitor shares it.
    void waitForTheLinesQueue() { ASSERT_TRUE(network_.settle()) << "the line follows no network"; }

    bool waitForState(State state, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !states_.empty() && states_.back() == state; });
    }

    // Offline, with the reconnect that follows a loss already on the clock: time may move on.
    bool waitUntilOffline() {
        if (!waitForState(State::offline)) return false;
        waitForTheLinesQueue();
        return true;
    }

    std::vector<State> states() {
        std::lock_guard lock(mutex_);
        return states_;
    }

    // Everything the line sent before this returns has been handled by the service, and everything
    // the service sent before it has been handled by the line: a challenge goes down and its
    // registration comes back on the same connection, in order with all other frames.
    void roundTrip() {
        ASSERT_TRUE(service_->challenge());
        ASSERT_TRUE(service_->waitFor("registered"));
    }

    // Messages of `type` that the line sent so far.
    std::vector<Json> sent(const std::string& type) {
        std::vector<Json> found;
        for (const auto& event : service_->events()) {
            if (event["event"] != "message") continue;
            const auto message = Json::parse(event["text"].get<std::string>(), nullptr, false);
            if (message.is_object() && message.value("type", "") == type) found.push_back(message);
        }
        return found;
    }

    std::optional<Json> waitForSent(const std::string& type, std::chrono::milliseconds timeout = 15s) {
        return service_->waitForSent(type, timeout);
    }

    std::future<MailboxLine::RelayResult> askForRelay() {
        return boost::asio::co_spawn(boost::asio::make_strand(runtime_.io()), line_->relayEntry(),
                                     boost::asio::use_future);
    }

    // Moves virtual time on; the work it sets off runs on the runtime's threads.
    void advance(Duration delta) { clock_.advance(delta); }

    std::size_t connections() const { return service_->count("connected"); }

    // The service's `number`th connection (counted from 1) opened.
    bool waitForConnection(std::size_t number) {
        return service_
            ->waitFor([&](const Json& event) {
                return event["event"] == "connected" && event["connection"].get<std::size_t>() == number;
            })
            .has_value();
    }

    // Its `number`th connection ended; the close code the line sent, null when it sent none.
    std::optional<Json> waitForClosed(std::size_t number) {
        const auto closed = service_->waitFor([&](const Json& event) {
            return event["event"] == "closed" && event["connection"].get<std::size_t>() == number;
        });
        if (!closed) return std::nullopt;
        return (*closed)["code"];
    }

    // What the line's offer callback does; answers `unable` unless a test says otherwise.
    std::function<Awaitable<Reply>(Bytes, Bytes)> answer = [](Bytes, Bytes) -> Awaitable<Reply> {
        co_return Reply::unable();
    };

    VirtualClock clock_;
    Runtime runtime_{Runtime::Options{2, &clock_}};
    ScriptedNetwork network_;
    identity::DeviceIdentity identity_{identity::P256PrivateKey::generateCompactRepresentable(), "Test Mac"};
    std::unique_ptr<FakeRendezvous> service_;
    std::shared_ptr<MailboxLine> line_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<State> states_;
};

TEST_F(MailboxLineTest, RegistersUnderItsMacIDWithASignatureTheServiceChecks) {
    // A nonce written with both letters base64url has beyond standard base64.
    ASSERT_TRUE(service_->setNonce("-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8"));
    startOnline();
    EXPECT_EQ(service_->waitFor("connected").value()["macID"], line_->macID());
    EXPECT_EQ(line_->macID().size(), 43U);
    EXPECT_EQ(states(), (std::vector<State>{State::connecting, State::online}));
}

TEST_F(MailboxLineTest, RefusesAServiceWhoseCertificateItMustNotTrust) {
    struct Case {
        std::string name;
        std::string host;
        bool foreignAuthority;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"the service's own name", "rendezvous.test", false, true},
        {"its address, which the certificate also names", "127.0.0.1", false, true},
        {"an authority that signed nothing of the service's", "rendezvous.test", true, false},
        {"a name the certificate does not hold", "other.test", false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        states_.clear();
        const std::size_t before = service_->count("registered");
        makeLine(settings(testCase.host), options(testCase.foreignAuthority ? service_->foreignCaFile() : ""));
        line_->start();
        if (testCase.opens) {
            EXPECT_TRUE(waitForState(State::online));
            // The service reports the registration after answering it: counted before the next case.
            EXPECT_TRUE(service_->waitFor("registered"));
        } else {
            EXPECT_TRUE(waitForState(State::offline));
            EXPECT_EQ(service_->count("registered"), before);
        }
        line_->stop();
        line_.reset();
    }
}

TEST_F(MailboxLineTest, ReconnectsAfterTheBackOffAndWaitsAMinuteWhenReplaced) {
    startOnline();
    // Without registrations the losses add up.
    ASSERT_TRUE(service_->autoRegister(false));
    struct Loss {
        bool replaced;
        Duration wait;
    };
    const std::vector<Loss> losses = {{false, 1s},  {false, 2s},  {true, 60s}, {false, 10s},
                                      {false, 30s}, {false, 60s}, {false, 60s}};
    for (const auto& loss : losses) {
        SCOPED_TRACE(::testing::PrintToString(loss.wait.count()));
        const std::size_t before = connections();
        if (loss.replaced) {
            ASSERT_TRUE(service_->close("Replaced", 4000));
        } else {
            ASSERT_TRUE(service_->drop());
        }
        ASSERT_TRUE(waitUntilOffline());
        advance(loss.wait - 1ms);
        std::this_thread::sleep_for(quietWait);
        EXPECT_EQ(connections(), before);
        advance(1ms);
        ASSERT_TRUE(waitForConnection(before + 1));
        EXPECT_TRUE(waitForState(State::connecting));
    }
    // A registration starts the count again.
    ASSERT_TRUE(service_->autoRegister(true));
    ASSERT_TRUE(service_->challenge());
    ASSERT_TRUE(waitForState(State::online));
    const std::size_t before = connections();
    ASSERT_TRUE(service_->drop());
    ASSERT_TRUE(waitUntilOffline());
    advance(1s);
    EXPECT_TRUE(waitForConnection(before + 1));
}

TEST_F(MailboxLineTest, PingsEveryThirtySecondsAndDropsALineThatStopsAnswering) {
    startOnline();
    ASSERT_TRUE(service_->autoRegister(false));
    for (int tick = 0; tick < 2; ++tick) {
        advance(30s);
        ASSERT_TRUE(service_->waitFor("ping"));
        roundTrip();  // the pong has arrived
    }
    EXPECT_TRUE(waitForState(State::online));
    ASSERT_TRUE(service_->answerPings(false));
    advance(30s);
    ASSERT_TRUE(service_->waitFor("ping"));
    roundTrip();
    EXPECT_EQ(states().back(), State::online);
    advance(30s);
    EXPECT_EQ(waitForClosed(1), Json(1001));
    EXPECT_TRUE(waitForState(State::offline));
}

TEST_F(MailboxLineTest, ANetworkThatComesBackProbesAnOpenLineAndReconnectsAWaitingOne) {
    startOnline();
    ASSERT_TRUE(service_->autoRegister(false));

    // Online and answered: the line stays.
    reportNetwork(true);
    ASSERT_TRUE(service_->waitFor("ping"));
    roundTrip();
    advance(5s);
    roundTrip();
    EXPECT_EQ(states().back(), State::online);
    EXPECT_EQ(service_->count("closed"), 0U);

    // Online and unanswered: dropped 5 s after the probe.
    ASSERT_TRUE(service_->answerPings(false));
    reportNetwork(true);
    ASSERT_TRUE(service_->waitFor("ping"));
    roundTrip();
    advance(4900ms);
    roundTrip();
    EXPECT_EQ(service_->count("closed"), 0U);
    advance(100ms);
    EXPECT_EQ(waitForClosed(1), Json(1001));
    ASSERT_TRUE(waitUntilOffline());

    // Waiting to reconnect: at once, and the back-off starts again at one second.
    ASSERT_TRUE(service_->answerPings(true));
    reportNetwork(true);
    ASSERT_TRUE(waitForConnection(2));
    ASSERT_TRUE(waitForState(State::connecting));

    // Connecting: left alone, no probe.
    const std::size_t pings = service_->count("ping");
    reportNetwork(true);
    roundTrip();
    EXPECT_EQ(service_->count("ping"), pings);

    ASSERT_TRUE(service_->drop());
    ASSERT_TRUE(waitUntilOffline());
    advance(1s);
    ASSERT_TRUE(waitForConnection(3));
    ASSERT_TRUE(waitForState(State::connecting));

    // An unsatisfied path changes nothing.
    reportNetwork(false);
    roundTrip();
    EXPECT_EQ(states().back(), State::connecting);
}

TEST_F(MailboxLineTest, AnswersOffersWithWhatTheHostReplies) {
    answer = [](Bytes sender, Bytes payload) -> Awaitable<Reply> {
        if (payload == bytesOf("answer")) co_return Reply::answer(sender);
        if (payload == bytesOf("decline")) co_return Reply::decline();
        if (payload == bytesOf("throw")) throw std::runtime_error("broken");
        co_return Reply::unable();
    };
    startOnline();
    const Bytes sender(65, 0x04);
    struct Case {
        std::string payload;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"answer", {{"type", "answer"}, {"id", "answer"}, {"payload", Base64Url::encode(sender, false)}}},
        {"decline", {{"type", "decline"}, {"id", "decline"}}},
        {"unable", {{"type", "unable"}, {"id", "unable"}}},
        {"throw", {{"type", "unable"}, {"id", "throw"}}},
    };
    for (const auto& testCase : cases) {
        ASSERT_TRUE(service_->send(FakeRendezvous::offerFrame(testCase.payload, sender, bytesOf(testCase.payload))));
        const auto reply = waitForSent(testCase.expected["type"]);
        ASSERT_TRUE(reply) << testCase.payload;
        EXPECT_EQ(*reply, testCase.expected);
    }
}

// Offers that wait until the test lets them go; each one's payload is its name. The handler shares
// it, so it lasts as long as the line may call it, also after a test that stopped early.
class HeldOffers : public std::enable_shared_from_this<HeldOffers> {
public:
    std::function<Awaitable<Reply>(Bytes, Bytes)> handler() {
        return [self = shared_from_this()](Bytes, Bytes payload) -> Awaitable<Reply> {
            auto completion = std::make_shared<Completion<>>();
            auto waiting = completion->wait();
            {
                std::lock_guard lock(self->mutex_);
                self->held_.push_back(completion);
                self->names_.emplace_back(payload.begin(), payload.end());
            }
            self->changed_.notify_all();
            co_await std::move(waiting);
            co_return Reply::decline();
        };
    }
    bool waitForHeld(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 15s, [&] { return held_.size() >= count; });
    }
    std::size_t heldCount() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // The names of the offers the handler got, in the order it got them.
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }
    void releaseAll() {
        std::lock_guard lock(mutex_);
        for (const auto& completion : held_) completion->resolve();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Completion<>>> held_;
    std::vector<std::string> names_;
};

TEST_F(MailboxLineTest, AnswersEightOffersAtOnceAndLetsTheRestWaitTheirTurnUpToTheBacklog) {
    const auto held = std::make_shared<HeldOffers>();
    answer = held->handler();
    startOnline();
    const Bytes sender(65, 0x04);
    const auto offer = [&](const std::string& name) { return FakeRendezvous::offerFrame(name, sender, bytesOf(name)); };
    for (int number = 1; number <= 8; ++number) ASSERT_TRUE(service_->send(offer("held" + std::to_string(number))));
    ASSERT_TRUE(held->waitForHeld(8));
    Json waiting = Json::array();
    for (int number = 1; number <= 64; ++number) waiting.push_back(offer("waiting" + std::to_string(number)));
    ASSERT_TRUE(service_->command({{"cmd", "send"}, {"texts", waiting}}));
    roundTrip();
    EXPECT_EQ(held->heldCount(), 8u);
    EXPECT_TRUE(sent("unable").empty());

    // Past the backlog the oldest waiting offer makes room, unopened.
    ASSERT_TRUE(service_->send(offer("latest")));
    const auto refused = waitForSent("unable");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["id"], "waiting1");

    // Each answered offer frees its place for the newest waiting one.
    held->releaseAll();
    for (int reply = 0; reply < 8; ++reply) ASSERT_TRUE(waitForSent("decline"));
    ASSERT_TRUE(held->waitForHeld(16));
    // The freed places go to the newest offers. Their handlers start on the runtime's threads at
    // once, so the order in which they begin says nothing; which ones began does.
    const auto names = held->names();
    std::set<std::string> newest{"latest"};
    for (int number = 64; number > 57; --number) newest.insert("waiting" + std::to_string(number));
    EXPECT_EQ(std::set<std::string>(names.begin() + 8, names.begin() + 16), newest);
    for (int round = 0; round < 8 && held->heldCount() < 8 + 64; ++round) {
        // Counted before the release: the freed places fill while the test looks.
        const std::size_t next = std::min<std::size_t>(8 + 64, held->heldCount() + 8);
        held->releaseAll();
        ASSERT_TRUE(held->waitForHeld(next));
    }
    held->releaseAll();
    for (int reply = 8; reply < 8 + 64; ++reply) ASSERT_TRUE(waitForSent("decline")) << reply;
    EXPECT_EQ(sent("unable").size(), 1u);
}

TEST_F(MailboxLineTest, AReplyThatComesAfterItsConnectionWasLostIsNotSent) {
    const auto held = std::make_shared<HeldOffers>();
    answer = held->handler();
    startOnline();
    ASSERT_TRUE(service_->send(FakeRendezvous::offerFrame("late", Bytes(65, 0x04), bytesOf("x"))));
    ASSERT_TRUE(held->waitForHeld(1));
    ASSERT_TRUE(service_->drop());
    ASSERT_TRUE(waitUntilOffline());
    advance(1s);
    ASSERT_TRUE(waitForState(State::online));
    held->releaseAll();
    std::this_thread::sleep_for(quietWait);
    roundTrip();
    EXPECT_TRUE(sent("decline").empty());
}

TEST_F(MailboxLineTest, AsksForRelaysAndTellsWhyNoneCame) {
    makeLine(settings(), options());
    EXPECT_EQ(askForRelay().get(), MailboxLine::RelayResult(RelayProblem::offline())) << "before the start";
    line_.reset();
    startOnline();

    // Two requests, answered in the other order, each by its own id; an unknown id changes nothing.
    auto first = askForRelay();
    const auto firstRequest = waitForSent("turn");
    auto second = askForRelay();
    const auto secondRequest = waitForSent("turn");
    ASSERT_TRUE(firstRequest && secondRequest);
    EXPECT_EQ((*firstRequest)["id"].get<std::string>().size(), 36U);
    EXPECT_NE((*firstRequest)["id"], (*secondRequest)["id"]);
    const Json relay = {{"urls", "turn:relay.test:3479"}, {"username", "u"}, {"credential", "p"}};
    ASSERT_TRUE(service_->send(Json{{"type", "turn"}, {"id", "unknown"}, {"iceServers", {relay}}}.dump()));
    ASSERT_TRUE(service_->send(Json{{"type", "turn"}, {"id", (*secondRequest)["id"]}, {"error", "used up"}}.dump()));
    ASSERT_TRUE(service_->send(Json{{"type", "turn"}, {"id", (*firstRequest)["id"]}, {"iceServers", relay}}.dump()));
    EXPECT_EQ(first.get(), MailboxLine::RelayResult(RelayEntry{{"relay.test", 3479}, "u", "p"}));
    EXPECT_EQ(second.get(), MailboxLine::RelayResult(RelayProblem::service("used up")));

    // Unanswered for 5 s; a late answer is dropped.
    auto late = askForRelay();
    const auto lateRequest = waitForSent("turn");
    ASSERT_TRUE(lateRequest);
    waitForTheLinesQueue();  // the time-out is on the clock
    advance(5s);
    EXPECT_EQ(late.get(), MailboxLine::RelayResult(RelayProblem::timedOut()));
    ASSERT_TRUE(service_->send(Json{{"type", "turn"}, {"id", (*lateRequest)["id"]}, {"iceServers", relay}}.dump()));
    roundTrip();

    // Waiting when the connection drops.
    auto dropped = askForRelay();
    ASSERT_TRUE(waitForSent("turn"));
    ASSERT_TRUE(service_->drop());
    EXPECT_EQ(dropped.get(), MailboxLine::RelayResult(RelayProblem::offline()));
    ASSERT_TRUE(waitUntilOffline());
    EXPECT_EQ(askForRelay().get(), MailboxLine::RelayResult(RelayProblem::offline()));
}

TEST_F(MailboxLineTest, IgnoresWhatItDoesNotUnderstandAndLogsOnlyTheFirstOfAConnection) {
    Log::startRecording();
    startOnline();
    ASSERT_TRUE(service_->autoRegister(false));
    const std::vector<std::string> frames = {
        "not json {",
        "[]",
        R"({"type":"pong"})",
        "ping",
        R"({"type":"challenge","nonce":"**"})",
        R"({"type":"offer","id":"1","sender":"BA"})",
        R"({"type":"turn","iceServers":[]})",
        R"({"type":"news"})",
        R"({"type":"registered","secret":"do-not-log-me"})",
    };
    for (const auto& frame : frames) ASSERT_TRUE(service_->send(frame));
    ASSERT_TRUE(service_->sendBinary(bytesOf("binary")));
    roundTrip();
    EXPECT_EQ(states().back(), State::online);
    EXPECT_EQ(service_->count("closed"), 0U);
    EXPECT_EQ(service_->count("message"), 0U) << "nothing is answered";
    std::size_t logged = 0;
    for (const auto& record : Log::recorded()) {
        EXPECT_EQ(record.message.find("not json"), std::string::npos);
        if (record.message.find("doesn't understand") != std::string::npos) ++logged;
    }
    EXPECT_EQ(logged, 1U);
}

TEST_F(MailboxLineTest, AFrameOverSixtyFourKibibytesBreaksTheConnection) {
    startOnline();
    ASSERT_TRUE(service_->send(std::string(65536, 'x')));  // at the limit: ignored
    roundTrip();
    EXPECT_EQ(service_->count("closed"), 0U);
    ASSERT_TRUE(service_->send(std::string(65537, 'x')));
    ASSERT_TRUE(waitForClosed(1));
    ASSERT_TRUE(waitUntilOffline());
    advance(1s);
    EXPECT_TRUE(waitForState(State::online));
}

TEST_F(MailboxLineTest, AServiceThatStopsReadingIsLeftBehindOnceAMebibyteWaits) {
    Log::startRecording();
    answer = [](Bytes, Bytes) -> Awaitable<Reply> { co_return Reply::answer(Bytes(200 * 1024, 0xAB)); };
    startOnline();
    ASSERT_TRUE(service_->stopReading());
    // Far more than the kernel's buffers and the line's own allowance together.
    for (int offer = 0; offer < 80 && states().back() == State::online; ++offer) {
        ASSERT_TRUE(service_->send(FakeRendezvous::offerFrame(std::to_string(offer), Bytes(65, 0x04), bytesOf("x"))));
    }
    ASSERT_TRUE(waitUntilOffline());
    const auto records = Log::recorded();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& record) {
        return record.message.find("isn't taking messages") != std::string::npos;
    }));
    advance(1s);
    EXPECT_TRUE(waitForConnection(2));
}

TEST_F(MailboxLineTest, AnOpeningThatTakesAMinuteCountsAsALoss) {
    // Takes the connection and never says a word of TLS.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    makeLine(Rendezvous{Url{"https", "127.0.0.1", ntohs(address.sin_port), ""}, std::nullopt, true}, options());
    line_->start();
    ASSERT_TRUE(waitForState(State::connecting));
    std::this_thread::sleep_for(quietWait);
    advance(59s);
    std::this_thread::sleep_for(quietWait);
    EXPECT_EQ(states().back(), State::connecting);
    advance(1s);
    EXPECT_TRUE(waitForState(State::offline));
    line_->stop();
    ::close(listener);
}

TEST_F(MailboxLineTest, StoppingOrLettingGoEndsTheLineForGood) {
    startOnline();
    line_->stop();
    EXPECT_EQ(waitForClosed(1), Json(1001));
    EXPECT_EQ(states(), (std::vector<State>{State::connecting, State::online, State::offline}));
    line_->start();
    advance(120s);
    std::this_thread::sleep_for(quietWait);
    EXPECT_EQ(connections(), 1U);

    startOnline();
    line_.reset();
    EXPECT_EQ(waitForClosed(2), Json(1001));
    advance(120s);
    std::this_thread::sleep_for(quietWait);
    EXPECT_EQ(connections(), 2U);
}

}  // namespace
}  // namespace amberglade::away
