#include "FakeRendezvous.h"
#include "HelperMissing.h"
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
#include <filesystem>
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
        if (!FakeRendezvous::isAvailable(whyNot)) HELPER_MISSING() << whyNot;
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
            [this](const Bytes& sender) { return !unwelcome.contains(sender); },
            [this](Bytes sender, Bytes payload, MailboxLine::OfferEnded ended) {
                return answer(std::move(sender), std::move(payload), std::move(ended));
            },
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
    std::function<Awaitable<Reply>(Bytes, Bytes, MailboxLine::OfferEnded)> answer =
        [](Bytes, Bytes, MailboxLine::OfferEnded) -> Awaitable<Reply> { co_return Reply::unable(); };
    // Senders whose offers the line is told not to open; set before the line starts.
    std::set<Bytes> unwelcome;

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
    // A registration starts the count again only once it has held for a minute: a service that
    // registers the line and closes it at once is still backed off.
    ASSERT_TRUE(service_->autoRegister(true));
    ASSERT_TRUE(service_->challenge());
    ASSERT_TRUE(waitForState(State::online));
    std::size_t before = connections();
    ASSERT_TRUE(service_->drop());
    ASSERT_TRUE(waitUntilOffline());
    advance(60s - 1ms);
    std::this_thread::sleep_for(quietWait);
    EXPECT_EQ(connections(), before);
    advance(1ms);
    const std::size_t held = before + 1;
    ASSERT_TRUE(waitForConnection(held));
    ASSERT_TRUE(waitForState(State::online));
    const auto registeredOn = [&](std::size_t connection) {
        return service_
            ->waitFor([&](const Json& event) {
                return event["event"] == "registered" && event["connection"].get<std::size_t>() == connection;
            })
            .has_value();
    };
    ASSERT_TRUE(registeredOn(held));  // on opening
    waitForTheLinesQueue();
    // A ping still unanswered at the next one drops the line, and the pong takes real time: the
    // minute passes in two halves, with the first ping answered in between. The pong goes down
    // before the challenge, and the registration comes back after the line handled both.
    advance(MailboxLine::keepaliveInterval);
    ASSERT_TRUE(service_->waitFor("ping"));
    ASSERT_TRUE(service_->challenge());
    ASSERT_TRUE(registeredOn(held));
    advance(MailboxLine::registrationHeld - MailboxLine::keepaliveInterval);
    waitForTheLinesQueue();
    before = connections();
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

    // Waiting to reconnect: a longer wait is cut to a second, never to nothing, and the losses
    // still count.
    ASSERT_TRUE(service_->answerPings(true));
    reportNetwork(true);
    waitForTheLinesQueue();
    std::this_thread::sleep_for(quietWait);
    EXPECT_EQ(connections(), 1U);
    advance(1s);
    ASSERT_TRUE(waitForConnection(2));
    ASSERT_TRUE(waitForState(State::connecting));
    ASSERT_TRUE(service_->drop());
    ASSERT_TRUE(waitUntilOffline());
    reportNetwork(true);
    waitForTheLinesQueue();
    advance(1s);
    ASSERT_TRUE(waitForConnection(3));
    ASSERT_TRUE(service_->drop());
    ASSERT_TRUE(waitUntilOffline());
    advance(5s - 1ms);
    std::this_thread::sleep_for(quietWait);
    EXPECT_EQ(connections(), 3U);
    advance(1ms);
    ASSERT_TRUE(waitForConnection(4));
    ASSERT_TRUE(waitForState(State::connecting));

    // Connecting: left alone, no probe.
    const std::size_t pings = service_->count("ping");
    reportNetwork(true);
    roundTrip();
    EXPECT_EQ(service_->count("ping"), pings);

    // An unsatisfied path changes nothing.
    reportNetwork(false);
    roundTrip();
    EXPECT_EQ(states().back(), State::connecting);
}

TEST_F(MailboxLineTest, AnswersOffersWithWhatTheHostReplies) {
    answer = [](Bytes sender, Bytes payload, MailboxLine::OfferEnded) -> Awaitable<Reply> {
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
    std::function<Awaitable<Reply>(Bytes, Bytes, MailboxLine::OfferEnded)> handler() {
        return [self = shared_from_this()](Bytes, Bytes payload, MailboxLine::OfferEnded ended) -> Awaitable<Reply> {
            auto completion = std::make_shared<Completion<>>();
            auto waiting = completion->wait();
            {
                std::lock_guard lock(self->mutex_);
                self->held_.push_back(completion);
                self->names_.emplace_back(payload.begin(), payload.end());
                self->ended_.push_back(std::move(ended));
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
    // How many of the offers held so far the line told that their connection ended.
    std::size_t endedCount() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(ended_.begin(), ended_.end(), [](const auto& ended) { return ended->isCancelled(); }));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Completion<>>> held_;
    std::vector<std::string> names_;
    std::vector<MailboxLine::OfferEnded> ended_;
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

TEST_F(MailboxLineTest, TheOffersOfAConnectionEndWithIt) {
    const auto held = std::make_shared<HeldOffers>();
    answer = held->handler();
    startOnline();
    const Bytes sender(65, 0x04);
    const auto offer = [&](const std::string& name) { return FakeRendezvous::offerFrame(name, sender, bytesOf(name)); };
    const auto sendOffers = [&](const std::string& prefix, int count) {
        Json texts = Json::array();
        for (int number = 1; number <= count; ++number) texts.push_back(offer(prefix + std::to_string(number)));
        return service_->command({{"cmd", "send"}, {"texts", texts}});
    };

    // Eight being answered and three waiting when the connection is lost: the eight are told, and
    // their replies neither go out nor keep the new connection's offers waiting.
    ASSERT_TRUE(sendOffers("lost", 8));
    ASSERT_TRUE(held->waitForHeld(8));
    ASSERT_TRUE(sendOffers("waiting", 3));
    roundTrip();
    ASSERT_TRUE(service_->drop());
    ASSERT_TRUE(waitUntilOffline());
    EXPECT_EQ(held->endedCount(), 8u);
    advance(1s);
    ASSERT_TRUE(service_->waitFor("registered"));  // taken here, so that a round trip waits for its own
    ASSERT_TRUE(waitForState(State::online));
    ASSERT_TRUE(sendOffers("new", 8));
    ASSERT_TRUE(held->waitForHeld(16)) << "the lost connection's offers still take the places";
    held->releaseAll();
    std::set<std::string> declined;
    for (int reply = 0; reply < 8; ++reply) {
        const auto sentReply = waitForSent("decline");
        ASSERT_TRUE(sentReply);
        declined.insert((*sentReply)["id"].get<std::string>());
    }
    roundTrip();
    EXPECT_EQ(sent("decline").size(), 8u);
    EXPECT_EQ(declined.count("new1") + declined.count("new8"), 2u);
    const auto names = held->names();
    EXPECT_EQ(
        std::count_if(names.begin(), names.end(), [](const std::string& name) { return name.starts_with("waiting"); }),
        0)
        << "an offer of a lost connection was opened";

    // Ending the line itself tells the service of the offers still waiting.
    ASSERT_TRUE(sendOffers("stopped", 10));
    ASSERT_TRUE(held->waitForHeld(24));
    roundTrip();
    EXPECT_EQ(held->endedCount(), 8u);
    line_->stop();
    EXPECT_EQ(waitForClosed(2), Json(1001));
    std::set<std::string> unable;
    for (const auto& reply : sent("unable")) unable.insert(reply["id"].get<std::string>());
    EXPECT_EQ(unable.size(), 2u);
    EXPECT_EQ(held->endedCount(), 24u);
    held->releaseAll();
}

TEST_F(MailboxLineTest, AFloodUnderOnePairedKeyShedsItsOwnOldestWhileOthersAreAnswered) {
    const Bytes flooder(65, 0x0A);
    const Bytes other(65, 0x0B);
    const Bytes stranger(65, 0x0C);
    unwelcome.insert(stranger);
    const auto held = std::make_shared<HeldOffers>();
    answer = held->handler();
    startOnline();
    const auto offer = [](const std::string& name, const Bytes& sender) {
        return FakeRendezvous::offerFrame(name, sender, bytesOf(name));
    };

    // A stranger's offers are refused before anything opens them.
    for (int number = 1; number <= 3; ++number) {
        const std::string id = "stranger" + std::to_string(number);
        ASSERT_TRUE(service_->send(offer(id, stranger)));
        const auto refused = waitForSent("decline");
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["id"], id);
    }

    // Every place taken, the flood is read as it comes and queued behind them, the other Viewer's
    // offer after it.
    for (int number = 1; number <= 8; ++number)
        ASSERT_TRUE(service_->send(offer("held" + std::to_string(number), flooder)));
    ASSERT_TRUE(held->waitForHeld(8));
    constexpr int junk = 200;
    ASSERT_TRUE(service_->command({{"cmd", "send"}, {"text", offer("junk{n}", flooder)}, {"times", junk}}));
    ASSERT_TRUE(service_->send(offer("other", other)));
    roundTrip();

    // The flood shed its own oldest, unopened; the other Viewer's offer keeps its place.
    std::set<std::string> shed;
    std::set<std::string> oldest;
    for (int number = 1; number <= junk + 1 - static_cast<int>(MailboxLine::mostOffersWaiting); ++number) {
        oldest.insert("junk" + std::to_string(number));
        const auto reply = waitForSent("unable");
        ASSERT_TRUE(reply);
        shed.insert((*reply)["id"].get<std::string>());
    }
    EXPECT_EQ(shed, oldest);

    // The first places that free up go to the flood and the other Viewer in turn.
    held->releaseAll();
    ASSERT_TRUE(held->waitForHeld(16));
    const auto names = held->names();
    const std::set<std::string> next(names.begin() + 8, names.begin() + 16);
    EXPECT_TRUE(next.contains("other")) << ::testing::PrintToString(next);
    EXPECT_TRUE(next.contains("junk{n}")) << ::testing::PrintToString(next);
    for (const auto& name : names) EXPECT_FALSE(name.starts_with("stranger")) << "a stranger's offer was opened";
    for (int round = 0; round < 10 && held->heldCount() < 8 + MailboxLine::mostOffersWaiting; ++round) {
        const std::size_t count = std::min<std::size_t>(8 + MailboxLine::mostOffersWaiting, held->heldCount() + 8);
        held->releaseAll();
        ASSERT_TRUE(held->waitForHeld(count));
    }
    held->releaseAll();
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
    answer = [](Bytes, Bytes, MailboxLine::OfferEnded) -> Awaitable<Reply> {
        co_return Reply::answer(Bytes(200 * 1024, 0xAB));
    };
    startOnline();
    ASSERT_TRUE(service_->stopReading());
    // Far more than the kernel's buffers and the line's own allowance together. The line may give
    // up on the connection between two offers, and the service then has no connection to send on.
    for (int offer = 0; offer < 80 && states().back() == State::online; ++offer) {
        const Json sending = {
            {"cmd", "send"},
            {"connection", 1},
            {"text", FakeRendezvous::offerFrame(std::to_string(offer), Bytes(65, 0x04), bytesOf("x"))}};
        if (service_->tryCommand(sending).value_or(Json{})["event"] != "done") break;
    }
    ASSERT_TRUE(waitUntilOffline());
    const auto records = Log::recorded();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& record) {
        return record.message.find("isn't taking messages") != std::string::npos;
    }));
    advance(1s);
    EXPECT_TRUE(waitForConnection(2));
}

// Descriptors this process holds open.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

TEST_F(MailboxLineTest, AServiceThatBreaksTheProtocolOrFallsSilentIsLeftWithNothingHeld) {
    struct Case {
        std::string name;
        Bytes raw;  // written beneath the WebSocket before the service falls silent; none: silence only
    };
    const std::vector<Case> cases = {
        {"a frame announcing 2^62 bytes", {0x81, 0x7F, 0x40, 0, 0, 0, 0, 0, 0, 0}},
        {"a reserved opcode", {0x83, 0x00}},
        {"reserved bits without an extension", {0xC1, 0x00}},
        {"a masked frame from the service", {0x81, 0x81, 1, 2, 3, 4, 0x61}},
        {"nothing, it only stops reading and answering", {}},
    };
    startOnline();
    const std::size_t held = openDescriptors();
    std::size_t connection = 1;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        if (!testCase.raw.empty()) {
            ASSERT_TRUE(service_->breakProtocol(testCase.raw));
            // At once: no ping needs to go unanswered first.
            ASSERT_TRUE(waitUntilOffline());
        } else {
            ASSERT_TRUE(service_->stopReading());
            advance(MailboxLine::keepaliveInterval);
            waitForTheLinesQueue();
            advance(MailboxLine::keepaliveInterval);
            ASSERT_TRUE(waitUntilOffline());
        }
        // The close frame that a silent service never answers has a deadline.
        advance(5s);
        advance(MailboxLine::backOff[connection - 1]);
        ASSERT_TRUE(waitForConnection(++connection));
        ASSERT_TRUE(waitForState(State::online));
        waitForTheLinesQueue();
        EXPECT_EQ(openDescriptors(), held) << "a descriptor of a connection that ended is still open";
    }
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
