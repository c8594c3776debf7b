// A Viewer from away end to end on loopback: the test host program with its away host, the fake
// rendezvous service, and the test as the Viewer, which pairs over the LAN first and then dials the
// host through the service and reaches it through the link.

#include "FakeRendezvous.h"
#include "HelperMissing.h"
#include "MessagingTestSupport.h"
#include "TestHostProcess.h"
#include "TrustedViewer.h"

#include "amberglade/away/AwayDialer.h"
#include "amberglade/away/AwayLink.h"
#include "amberglade/identity/PairingProof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

namespace amberglade::testing {
namespace {

using namespace std::chrono_literals;
using away::AwayDialer::dial;
using ::testing::HasSubstr;
using transport::MessageSession;

// Runs out well before the 30 s that dialFromAway waits, so a dial held up by this limit can still
// end with its own error instead of the test giving up on it.
constexpr auto checkTimeout = 10s;

// The port and path in a line "away path <port> <path>: <detail>" or "viewer connected: <name>
// through <port>, <path>".
std::optional<std::pair<std::uint16_t, std::string>> portAndPath(const std::optional<std::string>& line,
                                                                 const std::regex& pattern) {
    std::smatch match;
    // A missing line and a line without the pattern both give nullopt, so callers need one check.
    // A pattern must have two groups, digits first: "viewer connected: Away iPad through 50123,
    // direct" gives {50123, "direct"}.
    if (!line || !std::regex_search(*line, match, pattern)) return std::nullopt;
    return std::make_pair(static_cast<std::uint16_t>(std::stoi(match[1].str())), match[2].str());
}

// Each test gets its own service, host program and Viewer identity. SetUp starts the service first
// because the host's arguments carry its port and certificate file; the host then supplies the
// invitation and LAN port that the pairing uses.
class AwayEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!FakeRendezvous::isAvailable(whyNot)) HELPER_MISSING() << whyNot;
        service_ = FakeRendezvous::start(whyNot);
        ASSERT_TRUE(service_) << whyNot;
        // Relay requests get this error, so the service hands out no relay and the test can expect
        // the path to be direct.
        ASSERT_TRUE(service_->answerRelayRequests({{"error", "no relays here"}}));
        // The process id keeps test programs running at the same time apart. The removal below
        // clears what an earlier process with the same id may have left, so the host starts on an
        // empty folder.
        folder_ = std::filesystem::temp_directory_path() / ("amberglade-away-e2e-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
        host_ = std::make_unique<HostProcess>(folder_, std::vector<std::string>{"--service", serviceURL(), "--ca",
                                                                                service_->caFile(), "--loopback-only"});
        // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so
        // the body can use host_ and its invitation without checking them again.
        ASSERT_NE(host_->port, 0) << host_->output().output();
        ASSERT_TRUE(host_->invitation);
        // Waiting here keeps the first dial from racing the host's own start at the service.
        ASSERT_TRUE(host_->output().waitForLine("away online")) << host_->output().output();
    }

    void TearDown() override {
        // The host goes before the folder it was started on. The service is a plain member, so it
        // lives until the fixture itself is destroyed.
        host_.reset();
        std::filesystem::remove_all(folder_);
    }

    std::string serviceURL() const { return "https://127.0.0.1:" + std::to_string(service_->port()); }

    away::Rendezvous rendezvous() const {
        return away::Rendezvous{*away::Url::parse(serviceURL()), std::nullopt, true};
    }

    // The invitation's pairing, on the host's LAN port.
    bool pairOverTheLan() {
        const auto events = std::make_shared<SessionEvents>();
        // The set of host key hashes holds just the one from the invitation, so no other host key
        // is offered to the session as acceptable.
        const auto session = MessageSession::dial(
            transport::quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), host_->port}, viewer_,
            std::set<Bytes>{host_->invitation->hostKeyHash}, MessageSession::defaultServiceClass, false, queue_);
        session->start(events->handler());
        // Nothing is sent until the session reports Ready; Hello then goes out before PairRequest.
        if (!events->waitFor<MessageSession::Ready>()) return false;
        session->send(Hello{WireProtocol::version, "Away iPad"});
        // The proof is made from the invitation's secret and the key hashes of both sides, so it
        // belongs to this host and this Viewer's key.
        session->send(PairRequest{identity::PairingProof::viewer(
            host_->invitation->secret, host_->invitation->hostKeyHash, viewer_.publicKeyHash())});
        // The first PairResult decides. Until it arrives, and also when it refuses, the check
        // gives false, so refusal and silence both end as a failed pairing.
        const bool answered = eventually([&] {
            for (const auto& message : messagesOf(*events)) {
                if (const auto* result = std::get_if<PairResult>(&message)) return result->accepted;
            }
            return false;
        });
        session->send(Goodbye{});
        session->cancel();
        // Lets the LAN session end before the test dials from away. The outcome of this wait does
        // not change the answer.
        events->waitFor<MessageSession::Closed>();
        return answered;
    }

    // Takes mutex_ itself, so it must not be called with the lock held: std::mutex is not
    // recursive.
    std::string reportsText() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& line : reports_) text += line + "\n";
        return text;
    }

    // Runs dial as a coroutine on the shared Runtime while the test thread blocks on its future.
    // On a timeout or an exception it records a non-fatal failure and returns null, so callers
    // must assert the link before using it.
    std::shared_ptr<away::AwayLink> dialFromAway() {
        away::AwayDialerOptions options;
        options.certificateAuthorityFile = service_->caFile();
        auto dialing =
            boost::asio::co_spawn(boost::asio::make_strand(Runtime::shared().io()),
                                  dial(
                                      host_->invitation->hostKeyHash, viewer_, rendezvous(), checkTimeout, false,
                                      [this](const std::string& line) {
                                          // Reports can come in on the Runtime's side while the
                                          // test thread reads reports_, hence the lock.
                                          std::lock_guard lock(mutex_);
                                          reports_.push_back(line);
                                      },
                                      options),
                                  boost::asio::use_future);
        if (dialing.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the dial never ended";
            return nullptr;
        }
        try {
            // get() rethrows the exception that ended the coroutine, which is how a failed dial
            // reaches the handler below.
            return dialing.get();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the dial failed: " << error.what() << "\nthe host:\n" << host_->output().output();
            return nullptr;
        }
    }

    std::unique_ptr<FakeRendezvous> service_;
    std::filesystem::path folder_;
    std::unique_ptr<HostProcess> host_;
    // One identity serves the pairing and both dials. A new key for a dial would not be the one
    // the host paired with.
    identity::DeviceIdentity viewer_{identity::P256PrivateKey::generateCompactRepresentable(), "Away iPad"};
    SerialQueue queue_{"com.brel.amberglade.test.away-viewer"};
    std::mutex mutex_;
    std::vector<std::string> reports_;
};

TEST_F(AwayEndToEndTest, APairedViewerReachesTheHostFromAwayAndKeepsItsSessionAcrossARestart) {
    ASSERT_TRUE(pairOverTheLan()) << host_->output().output();

    const auto link = dialFromAway();
    ASSERT_TRUE(link);
    const Bytes hostKeyHash = host_->invitation->hostKeyHash;
    {
        // The Viewer connects to the link's port, not the host's LAN port. The inner scope
        // destroys it before link->close(), so it does not outlive the link it runs through.
        TrustedViewer viewer(viewer_, hostKeyHash, link->port(), queue_, true);
        ASSERT_TRUE(viewer.greet("Away iPad")) << host_->output().output();
        EXPECT_TRUE(viewer.pingAnswered(5000));

        const std::regex awayPath(R"(away path (\d+) (\w+): )");
        const std::regex connected(R"(viewer connected: Away iPad through (\d+), (.+)$)");
        const auto found = portAndPath(host_->output().waitForLine("away path "), awayPath);
        ASSERT_TRUE(found) << host_->output().output();
        // Over loopback the LAN pairing came from a loopback port too; the Viewer from away is the one
        // that arrived through the away link's port.
        const auto arrived = portAndPath(
            host_->output().waitForLine("viewer connected: Away iPad through " + std::to_string(found->first)),
            connected);
        ASSERT_TRUE(arrived) << host_->output().output();
        EXPECT_EQ(found->second, "direct");
        // Compares port and path together: the host's line about the path and its line about the
        // connection must describe the same link.
        EXPECT_EQ(*arrived, *found);
        auto status = boost::asio::co_spawn(boost::asio::make_strand(Runtime::shared().io()), link->status(),
                                            boost::asio::use_future);
        EXPECT_EQ(status.get().path, away::AwayLink::Path::direct);

        // The search finds a path again and the host is told; the QUIC session goes on through it.
        link->restart();
        EXPECT_TRUE(host_->output().waitForLine("After the Viewer changed networks, it chose "))
            << host_->output().output() << "the Viewer:\n"
            << reportsText();
        EXPECT_TRUE(host_->output().waitForLine("away restart " + std::to_string(found->first)));
        EXPECT_TRUE(viewer.pingAnswered(5001));
        EXPECT_FALSE(viewer.isClosed());
        // Still one connection line for this port and one HelloAck after the restart. A Viewer
        // that had connected anew would have added to these counts.
        EXPECT_EQ(host_->output()
                      .linesContaining("viewer connected: Away iPad through " + std::to_string(found->first))
                      .size(),
                  1u);
        EXPECT_EQ(viewer.received<HelloAck>().size(), 1u);
    }
    link->close();

    // A second dial to the same Mac takes the key from the cache. (It replaces the Viewer's link on
    // the host, so it comes last.)
    const auto second = dialFromAway();
    ASSERT_TRUE(second);
    EXPECT_EQ(service_->requests("key"), 1u);
    // Three offers: one from each of the two dials and one from the restart between them.
    EXPECT_EQ(service_->requests("offers"), 3u);
    second->close();

    std::lock_guard lock(mutex_);
    // Must be fatal, since the checks below index into reports_.
    ASSERT_EQ(reports_.size(), 3u);
    EXPECT_THAT(reports_[0], HasSubstr("preferring none"));
    EXPECT_THAT(reports_[1], HasSubstr("Search 1 found "));
}

}  // namespace
}  // namespace amberglade::testing
