// The batched UDP path under the QUIC transport: runs of datagrams sent with sendmmsg (segmented
// by the kernel where it can) and read with recvmmsg (coalesced where it can) reach the handler
// one by one, whole and in order, whichever of the kernel's offloads is on, off, or refused.
#include "quic/UdpSocket.h"

#include "QuicTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace amberglade::testing {
namespace {

using namespace std::chrono_literals;
using transport::quic::detail::UdpSocket;
using udp = boost::asio::ip::udp;

struct BatchCase {
    const char* name;
    bool senderOffload;
    bool receiverOffload;
    // The sender's datagrams go without checksums, which the kernel will not segment.
    bool refuseSegmentation;
    // Lengths of one batch, repeated; runs of equal ones become segmented messages.
    std::vector<std::size_t> lengths;
};

void PrintTo(const BatchCase& batch, std::ostream* out) { *out << batch.name; }

std::vector<std::size_t> fullRunThenShortOne() {
    std::vector<std::size_t> lengths(UdpSocket::maxBatch, 1200);
    lengths.back() = 411;
    return lengths;
}

// Collects what a socket delivers, for the test thread to wait on.
struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> datagrams;
    udp::endpoint lastSender;

    void add(const udp::endpoint& from, ByteView datagram) {
        const std::lock_guard lock(mutex);
        datagrams.emplace_back(datagram.begin(), datagram.end());
        lastSender = from;
        changed.notify_all();
    }
    // Waits (generously: only a lost datagram makes it wait long) for `count` datagrams.
    std::vector<Bytes> waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return datagrams.size() >= count; });
        return datagrams;
    }
};

class UdpBatchTest : public ::testing::TestWithParam<BatchCase> {
protected:
    Runtime runtime{Runtime::Options{2, nullptr}};
    SerialQueue sendQueue{"com.brel.amberglade.test.udp.send", runtime};
    SerialQueue receiveQueue{"com.brel.amberglade.test.udp.receive", runtime};
};

TEST_P(UdpBatchTest, BurstArrivesWholeAndInOrder) {
    const BatchCase& batch = GetParam();
    const udp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto receiver = UdpSocket::make(receiveQueue);
    auto sender = UdpSocket::make(sendQueue);
    auto collector = std::make_shared<Collector>();
    receiveQueue.sync([&] {
        ASSERT_FALSE(receiver->bindFor(loopback));
        if (!batch.receiverOffload) receiver->disableOffload();
        receiver->startReceiving(
            [collector](const udp::endpoint& from, ByteView datagram) { collector->add(from, datagram); },
            [](const boost::system::error_code& error) { ADD_FAILURE() << error.message(); });
    });
    bool segmentedBefore = false;
    sendQueue.sync([&] {
        ASSERT_FALSE(sender->bindFor(loopback));
        if (!batch.senderOffload) sender->disableOffload();
        if (batch.refuseSegmentation) {
            const int on = 1;
            ASSERT_EQ(setsockopt(sender->nativeHandle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
        }
        segmentedBefore = sender->segmentsSends();
    });
    if (batch.refuseSegmentation && !segmentedBefore) GTEST_SKIP() << "This kernel has no UDP segmentation offload";

    // 10 batches, well within the receiver's socket buffer even if it read nothing meanwhile.
    const udp::endpoint destination(loopback.address(), receiver->localEndpoint().port());
    std::vector<Bytes> sent;
    sendQueue.sync([&] {
        std::uint32_t seed = 0;
        for (int round = 0; round < 10; ++round) {
            Bytes laidOut;
            for (const std::size_t length : batch.lengths) {
                sent.push_back(patternBytes(length, ++seed));
                laidOut.insert(laidOut.end(), sent.back().begin(), sent.back().end());
            }
            sender->send(destination, laidOut, batch.lengths);
        }
    });

    const auto received = collector->waitFor(sent.size());
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(received[i], sent[i]) << "datagram " << i;
    EXPECT_EQ(collector->lastSender.port(), sender->localEndpoint().port());
    // A refusal turns segmentation off for good; otherwise the socket keeps what it had.
    sendQueue.sync([&] { EXPECT_EQ(sender->segmentsSends(), segmentedBefore && !batch.refuseSegmentation); });

    sendQueue.sync([&] { sender->close(); });
    receiveQueue.sync([&] { receiver->close(); });
}

INSTANTIATE_TEST_SUITE_P(
    Offloads, UdpBatchTest,
    ::testing::Values(BatchCase{"Offloaded", true, true, false, fullRunThenShortOne()},
                      BatchCase{
                          "MixedLengthsOffloaded", true, true, false, {1200, 1200, 300, 1200, 1200, 1200, 900, 1, 64}},
                      BatchCase{"SegmentedIntoPlainReceiver", true, false, false, fullRunThenShortOne()},
                      BatchCase{"PlainIntoCoalescingReceiver", false, true, false, fullRunThenShortOne()},
                      BatchCase{"SegmentationRefusedByKernel", true, true, true, fullRunThenShortOne()}),
    [](const ::testing::TestParamInfo<BatchCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace amberglade::testing
