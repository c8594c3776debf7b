// The away link as a dial hands it over, against the fake rendezvous service: a restart search that
// finds a new path to a real away host, and one whose checks find nobody and give up. Everything
// (agents, link, host, mailbox lines) runs on the fixture's virtual clock, so the times the search
// reports are the virtual time the test moved on.
#include "AwayHostFixture.h"
#include "LoopbackLookup.h"

#include "amberglade/away/MailboxLine.h"

#include <regex>

namespace amberglade::away::testing {
namespace {

class AwayLinkDialTest : public AwayDialFixture {
protected:
    void TearDown() override {
        if (link_) link_->close();
        link_.reset();
        if (impostor_) impostor_->stop();
        impostor_.reset();
        AwayHostTest::TearDown();
    }

    // A link from a whole dial to the host, with the spies on the link installed.
    void dial(Duration checkTimeout) {
        link_ = dialHost(checkTimeout, false, [](const std::string&) {});
        ASSERT_TRUE(link_);
        link_->setReportHandler([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            reports_.push_back(line);
        });
        link_->setRestartHandler([this](bool searching) {
            std::lock_guard lock(mutex_);
            searching_.push_back(searching);
        });
    }

    // A second line of the same Mac, newer than the host's, so the service hands it the offers. It
    // answers each with candidates where a socket takes the checks and never replies.
    void startImpostor() {
        MailboxLineOptions line;
        line.certificateAuthorityFile = service_->caFile();
        line.lookup = amberglade::testing::loopbackLookup;
        line.makeNetworkMonitor = amberglade::testing::ScriptedNetwork::silent();
        line.runtime = &runtime_;
        auto onOffer = [this](Bytes sender, Bytes payload, MailboxLine::OfferEnded) -> Awaitable<MailboxLine::Reply> {
            const AwayOffer offer =
                AwayEnvelope::openOffer(payload, sender, identity_.privateKey(), AwayEnvelope::offerInfo);
            PathDescription nobody;
            nobody.ufrag = "NoMacUfr";
            nobody.password = "a password nobody uses";
            nobody.candidates.push_back({PathDescription::Candidate::Kind::host, "127.0.0.1", deaf_.port(), 1});
            Bytes sealed =
                AwayEnvelope::seal(AwayAnswer(nobody, offer), sender, identity_.privateKey(), AwayEnvelope::answerInfo);
            {
                std::lock_guard lock(mutex_);
                ++offersAnswered_;
            }
            co_return MailboxLine::Reply::answer(std::move(sealed));
        };
        impostor_ = MailboxLine::make(
            fakeService(), identity_, [](MailboxLine::State) {}, [](const Bytes&) { return true; }, onOffer, line);
        impostor_->start();
        const auto registered = service_->waitFor("registered");
        ASSERT_TRUE(registered) << service_->log();
        ASSERT_TRUE((*registered)["valid"].get<bool>());
    }

    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<bool> searching() {
        std::lock_guard lock(mutex_);
        return searching_;
    }
    int offersAnswered() {
        std::lock_guard lock(mutex_);
        return offersAnswered_;
    }
    bool searchEnded() {
        const auto told = searching();
        return told.size() == 2;
    }

    QuietSocket deaf_;
    std::shared_ptr<AwayLink> link_;
    std::shared_ptr<MailboxLine> impostor_;
    std::vector<std::string> reports_;
    std::vector<bool> searching_;
    int offersAnswered_ = 0;
};

TEST_F(AwayLinkDialTest, ARestartContinuesTheSessionAndFindsANewPath) {
    dial(10s);
    clearSpies();
    link_->restart();
    // The host asks the service for a relay again: the first dial's refusal was not cached.
    ASSERT_TRUE(answerRelayRequest({{"error", "no relays today"}})) << service_->log();
    ASSERT_TRUE(advanceUntil([&] { return searchEnded(); })) << ::testing::PrintToString(reports());

    EXPECT_EQ(searching(), (std::vector<bool>{true, false}));
    EXPECT_EQ(spawn(runtime_, link_->lastRestartReason()).get(), "asked to");
    const auto lines = reports();
    ASSERT_EQ(lines.size(), 1u);
    static const std::regex found(
        R"(Search 1 found (.+) after \d+ ms, preferring none \(gathered in \d+ ms, answered after \d+ ms\): (.+))");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[0], parts, found)) << lines[0];
    EXPECT_EQ(parts[1].str(), spawn(runtime_, link_->status()).get().pathDescription.value_or("a path"));
    // The agent's report as it stood then: answers still arriving may have moved its counts since.
    EXPECT_EQ(parts[2].str().rfind("STUN: none; checks: lo0/", 0), 0u) << parts[2].str();
    EXPECT_EQ(spawn(runtime_, link_->status()).get().path, PathAgent::Path::direct);

    const auto chosen = waitForLog("After the Viewer changed networks, it chose ");
    EXPECT_EQ(chosen.size(), 1u) << ::testing::PrintToString(logLines());
    EXPECT_EQ(restarts().size(), 1u);
}

TEST_F(AwayLinkDialTest, RestartChecksGiveUpAfterTheDialsTimeOutButNoMoreThanFiveSeconds) {
    struct Row {
        Duration checkTimeout;
        int expectedMs;
    };
    const Row rows[] = {{10s, 5000}, {3s, 3000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expectedMs);
        dial(row.checkTimeout);
        startImpostor();
        const int answeredBefore = offersAnswered();
        link_->restart();
        // The attempt's clock starts now; gathering and the offer take no virtual time, so the test
        // moves the clock only once the answer is on its way.
        for (int wait = 0; wait < 1500 && offersAnswered() == answeredBefore; ++wait) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(offersAnswered(), answeredBefore);
        // The service's event trails its response; a little real time more lets the link open the
        // answer and start its checks before the clock moves.
        ASSERT_TRUE(service_->waitFor([](const Json& event) {
            return event.value("event", "") == "http" && event.value("endpoint", "") == "offers";
        }));
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(advanceUntil([&] { return !reports().empty(); }, 8s, 10ms));

        const auto line = reports().front();
        static const std::regex failed(
            R"(Search 1 failed checking after (\d+) ms \(gathered in (\d+) ms, answered after (\d+) ms\): noPath; .+)");
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, failed)) << line;
        // The checks' own time: what the attempt took beyond the answer's arrival.
        const int took = std::stoi(parts[1].str()) - std::stoi(parts[3].str());
        EXPECT_GE(took, row.expectedMs) << line;
        EXPECT_LE(took, row.expectedMs + 50) << line;

        link_->close();
        link_.reset();
        impostor_->stop();
        impostor_.reset();
        std::lock_guard lock(mutex_);
        reports_.clear();
        searching_.clear();
    }
}

}  // namespace
}  // namespace amberglade::away::testing
