#include "HalfOpenPeer.h"
#include "QuicTestSupport.h"

#include <algorithm>
#include <atomic>
#include <ostream>
#include <thread>
#include <utility>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;
using Limits = quic::Listener::HandshakeLimits;

constexpr std::size_t unbounded = 1000;

struct AdmissionCase {
    const char* name;
    Limits limits;
    // Which raw peer sends each Initial, in order.
    std::vector<std::size_t> senders;
    std::vector<Answer> expected;
};

std::string caseName(const ::testing::TestParamInfo<AdmissionCase>& info) { return info.param.name; }
void PrintTo(const AdmissionCase& admission, std::ostream* out) { *out << admission.name; }

class HandshakeAdmissionTest : public QuicTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(HandshakeAdmissionTest, HalfOpenHandshakesBeyondTheLimitsGetARetryOrNothing) {
    const auto& param = GetParam();
    TestServer server{serverQueue, hostIdentity(), [](ByteView) { return true; }, {}, param.limits};
    const auto initials = captureInitials(param.senders.size(), viewerIdentity().credentials, clientQueue);
    std::vector<HalfOpenPeer> peers(*std::max_element(param.senders.begin(), param.senders.end()) + 1);
    // Sent in order from one thread, so they reach the listener's socket in this order.
    for (std::size_t i = 0; i < initials.size(); ++i) peers[param.senders[i]].send(server.port(), initials[i].datagram);
    // A Retry leaves from the listener at once, a handshake's answer from its connection a little
    // later: each answer expected is waited for on its own.
    for (std::size_t i = 0; i < initials.size(); ++i) {
        if (param.expected[i] == Answer::none) continue;
        ASSERT_TRUE(peers[param.senders[i]].collectAnswerTo(initials[i].sourceId, 60s)) << "Initial " << i;
    }
    for (auto& peer : peers) peer.collect(0ms);
    for (std::size_t i = 0; i < initials.size(); ++i) {
        EXPECT_EQ(peers[param.senders[i]].answerTo(initials[i].sourceId), param.expected[i]) << "Initial " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HandshakeAdmissionTest,
    ::testing::Values(
        AdmissionCase{"PerSource",
                      Limits{unbounded, 2, unbounded, unbounded},
                      {0, 0, 0, 1},
                      {Answer::handshake, Answer::handshake, Answer::none, Answer::handshake}},
        AdmissionCase{"InProgress",
                      Limits{3, unbounded, unbounded, unbounded},
                      {0, 1, 2, 3, 4},
                      {Answer::handshake, Answer::handshake, Answer::handshake, Answer::none, Answer::none}},
        AdmissionCase{"RetryFromTwo",
                      Limits{unbounded, unbounded, 2, unbounded},
                      {0, 1, 2, 3},
                      {Answer::handshake, Answer::handshake, Answer::retry, Answer::retry}},
        AdmissionCase{
            "RetryAlways", Limits{unbounded, unbounded, 0, unbounded}, {0, 1}, {Answer::retry, Answer::retry}}),
    caseName);

class HandshakeLimitTest : public QuicTest {};

TEST_F(HandshakeLimitTest, ARetryAnswersWithLessThanItGotAndADialerFollowsIt) {
    TestServer server{
        serverQueue, hostIdentity(), [](ByteView) { return true; }, {}, Limits{unbounded, unbounded, 0, unbounded}};
    const auto initial = captureInitials(1, viewerIdentity().credentials, clientQueue).front();
    HalfOpenPeer peer;
    peer.send(server.port(), initial.datagram);
    peer.collect(300ms);
    ASSERT_EQ(peer.answerTo(initial.sourceId), Answer::retry);
    EXPECT_EQ(peer.datagramsReceived(), 1u) << "a Retry keeps no state that could send again";
    EXPECT_LT(peer.bytesReceived(), initial.datagram.size()) << "no amplification toward a forged address";

    auto pair = connect(server);
    ASSERT_TRUE(pair.clientProbe->isReady());
    auto stream = openStream(pair.client);
    ASSERT_TRUE(stream);
    stream->send(patternBytes(5000, 3));
    auto incoming = pair.serverProbe->waitIncomingStream();
    ASSERT_TRUE(incoming);
    EXPECT_TRUE(StreamReader::attach(incoming)->waitForSize(5000));
}

// Replays captured Initials from several raw peers on a thread of its own until stopped: first
// each once, then over and over as fast as the listener answers them. Each peer keeps at most a
// window of Initials unanswered, so the listener always has a backlog, yet the socket's buffer
// never fills: the Viewer's datagrams wait behind the flood but are not dropped by the kernel,
// which no listener could help on a machine too busy to keep up with a fixed rate. How fast the
// listener gets through a flood is a benchmark's question.
class HandshakeFlood {
public:
    HandshakeFlood(std::uint16_t port, std::vector<CapturedInitial> initials)
        : initials_(std::move(initials)), thread_([this, port] { run(port); }) {}
    ~HandshakeFlood() { stop(); }

    void waitFirstRound() {
        while (!firstRoundDone_) std::this_thread::sleep_for(5ms);
    }
    void stop() {
        flooding_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Bytes of the first round, and what came back for them.
    std::size_t firstRoundSent() const { return firstRoundSent_; }
    std::size_t firstRoundAnswered() const { return firstRoundAnswered_; }

private:
    // Unanswered Initials one peer may have out: what the eight peers together have out fits the
    // listener's socket buffer even where the system keeps it at its default size.
    static constexpr std::size_t window = 8;

    struct FloodingPeer {
        HalfOpenPeer peer;
        std::size_t unanswered = 0;
    };

    void run(std::uint16_t port) {
        std::vector<FloodingPeer> peers(8);
        for (std::size_t i = 0; i < initials_.size(); ++i) {
            peers[i % peers.size()].peer.send(port, initials_[i].datagram);
            firstRoundSent_ += initials_[i].datagram.size();
        }
        for (auto& flooding : peers) {
            flooding.peer.collect(300ms);
            firstRoundAnswered_ += flooding.peer.bytesReceived();
        }
        firstRoundDone_ = true;
        while (flooding_) {
            for (std::size_t i = 0; i < initials_.size(); ++i) {
                auto& flooding = peers[i % peers.size()];
                flooding.peer.send(port, initials_[i].datagram);
                ++flooding.unanswered;
            }
            for (auto& flooding : peers) awaitRoom(flooding);
        }
    }

    // Most Initials get a Retry, some a handshake's packets, and the few that reach a handshake
    // in progress or come while new ones start get nothing. So a peer takes every datagram as an
    // answer, and a listener quiet for a while as having read all it was sent: that guess only
    // sets the pace, the Viewer's stream is what the test watches.
    void awaitRoom(FloodingPeer& flooding) {
        while (flooding.unanswered > 0 && !flooding.peer.nextDatagram(0ms).empty()) --flooding.unanswered;
        while (flooding_ && flooding.unanswered > window) {
            if (flooding.peer.nextDatagram(1s).empty()) {
                flooding.unanswered = 0;
                return;
            }
            --flooding.unanswered;
        }
    }

    const std::vector<CapturedInitial> initials_;
    std::atomic<bool> flooding_{true};
    std::atomic<bool> firstRoundDone_{false};
    std::atomic<std::size_t> firstRoundSent_{0};
    std::atomic<std::size_t> firstRoundAnswered_{0};
    std::thread thread_;
};

TEST_F(HandshakeLimitTest, AFloodOfInitialsGetsBackLessThanItSendsAndServiceGoesOn) {
    TestServer server{serverQueue, hostIdentity(), [](ByteView) { return true; }};
    // Taken before the Viewer connects: on a busy machine it can take longer than the Viewer's
    // connection may stay silent.
    auto initials = captureInitials(64, viewerIdentity().credentials, clientQueue);
    auto established = connect(server);
    auto stream = openStream(established.client);
    ASSERT_TRUE(stream);
    stream->send(Bytes(1, 0));
    auto incoming = established.serverProbe->waitIncomingStream();
    ASSERT_TRUE(incoming);
    auto reader = StreamReader::attach(incoming);

    HandshakeFlood flood(server.port(), std::move(initials));
    flood.waitFirstRound();
    EXPECT_LT(flood.firstRoundAnswered(), flood.firstRoundSent()) << "no amplification toward forged addresses";

    std::size_t expected = 1;
    for (std::uint32_t i = 0; i < 20; ++i) {
        stream->send(patternBytes(1000, i));
        expected += 1000;
        // Service goes on when the bytes arrive at all: a flood that drops the Viewer closes the
        // connection and they never do, while a loaded machine only makes them late.
        ASSERT_TRUE(reader->waitForSize(expected)) << "message " << i;
        std::this_thread::sleep_for(20ms);
    }
    auto late = connect(server);
    EXPECT_TRUE(late.clientProbe->isReady()) << "a new Viewer proves its address and gets in";
}

}  // namespace
}  // namespace amberglade::testing
