// Offers that reach the away host together, through its mailbox line: each gets its reply while the
// runtime the host shares with every other session keeps serving them, and the readings the GUI
// thread waits for keep coming back.
#include "AwayHostFixture.h"
#include "HelperMissing.h"

#include "Eventually.h"
#include "amberglade/connectivity/UdpSocket.h"
#include "amberglade/core/Base64.h"

#include <future>
#include <map>

namespace amberglade::away::testing {
namespace {

using amberglade::testing::FakeRendezvous;

using amberglade::testing::eventually;

// Another session on the host's runtime, as a LAN Viewer's is: a UDP socket on a queue of its own
// that echoes every datagram.
class EchoSession {
public:
    explicit EchoSession(Runtime& runtime) : queue_("test.echo", runtime) {
        socket_ = connectivity::UdpSocket::make(connectivity::UdpSocket::Family::ipv4, 0, true, 0, queue_);
        // The handler belongs to the socket's queue, which is already reading.
        queue_.sync([this] {
            socket_->setOnDatagram(
                [socket = std::weak_ptr(socket_)](const Bytes& datagram, const connectivity::TransportAddress& sender) {
                    if (const auto self = socket.lock()) self->send(datagram, sender);
                });
        });
    }
    ~EchoSession() {
        queue_.async([socket = socket_] { socket->close(); });
    }

    std::uint16_t port() const { return socket_->port(); }

private:
    SerialQueue queue_;
    std::shared_ptr<connectivity::UdpSocket> socket_;
};

class AwayHostBurstTest : public AwayHostTest {
protected:
    void SetUp() override {
        AwayHostTest::SetUp();
        if (!startService()) HELPER_MISSING() << whyNot_;
        ASSERT_NO_FATAL_FAILURE(startHostOnline());
        // Every relay request is refused at once, so that each offer asks the line for one.
        ASSERT_TRUE(service_->answerRelayRequests({{"error", "no relays today"}}));
    }

    // The replies the line sent so far, by offer id.
    std::map<std::string, std::string> replies() const {
        std::map<std::string, std::string> byID;
        for (const auto& event : service_->events()) {
            if (event["event"] != "message") continue;
            const auto message = Json::parse(event["text"].get<std::string>(), nullptr, false);
            if (!message.is_object() || !message.contains("id")) continue;
            const std::string type = message.value("type", "");
            if (type == "answer" || type == "decline" || type == "unable") byID[message["id"]] = type;
        }
        return byID;
    }
};

TEST_F(AwayHostBurstTest, EveryOfferOfABurstIsRepliedToWhileOtherSessionsAndTheGuiThreadGoOn) {
    // One Viewer's offer delivered eight times over, and two other Viewers' offers, four each, each
    // of a new round.
    Viewer& replaying = makeViewer();
    replaying.gather();
    const Bytes replayed = replaying.seal(firstOffer(replaying), hostKey());
    std::vector<std::pair<std::string, std::string>> offers;
    offers.reserve(8);
    for (int copy = 0; copy < 8; ++copy) {
        offers.emplace_back("replay" + std::to_string(copy),
                            FakeRendezvous::offerFrame("replay" + std::to_string(copy), replaying.sender(), replayed));
    }
    for (const char* name : {"left", "right"}) {
        Viewer& viewer = makeViewer();
        for (int round = 0; round < 4; ++round) {
            viewer.gather();
            const std::string id = std::string(name) + std::to_string(round);
            offers.emplace_back(
                id, FakeRendezvous::offerFrame(id, viewer.sender(), viewer.seal(firstOffer(viewer), hostKey())));
        }
    }

    EchoSession lan(runtime_);
    QuietSocket lanViewer;
    Json texts = Json::array();
    for (const auto& [id, message] : offers) texts.push_back(message);
    ASSERT_TRUE(service_->command({{"cmd", "send"}, {"texts", texts}}));

    // While the burst is answered, the other session answers each ping and the GUI thread's
    // reading of a link's path returns.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int ping = 0;
    while (replies().size() < offers.size() && std::chrono::steady_clock::now() < deadline) {
        const std::string text = "ping " + std::to_string(++ping);
        lanViewer.send(text, lan.port());
        std::optional<std::pair<std::string, std::uint16_t>> echo;
        ASSERT_TRUE(eventually([&] { return (echo = lanViewer.receive()).has_value(); }, 5s))
            << "the LAN session's ping " << ping << " went unanswered";
        EXPECT_EQ(echo->first, text);

        auto reading = std::async(std::launch::async, [&] { return host_->path(lanViewer.port()); });
        ASSERT_EQ(reading.wait_for(5s), std::future_status::ready) << "the path lookup never returned";
        EXPECT_EQ(reading.get(), std::nullopt);
    }

    const auto byID = replies();
    ASSERT_EQ(byID.size(), offers.size()) << "replies to " << byID.size() << " of " << offers.size() << " offers";
    int answeredCopies = 0;
    for (int copy = 0; copy < 8; ++copy) answeredCopies += byID.at("replay" + std::to_string(copy)) == "answer";
    EXPECT_EQ(answeredCopies, 1) << "the replayed offer is answered once and declined after";
    for (const char* name : {"left", "right"}) {
        for (int round = 0; round < 4; ++round) {
            EXPECT_EQ(byID.at(std::string(name) + std::to_string(round)), "answer") << name << round;
        }
    }
}

}  // namespace
}  // namespace amberglade::away::testing
