/*
 * Checks that a connection without traffic ends with an idle timeout at both ends, without waiting
 * a real minute. The handshake is driven in small steps of virtual time, because its packets
 * travel in real time while its timers do not. Once things are quiet, two large jumps of the clock
 * land on either side of the limit.
 */
#include "QuicTestSupport.h"

#include "amberglade/core/VirtualClock.h"

#include <boost/asio/ip/address.hpp>

#include <thread>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

using quic::QuicError;
using namespace std::chrono_literals;

// The connections' timers run on a virtual clock; real packets still flow over loopback.
class QuicIdleTest : public ::testing::Test {
protected:
    // A short real pause lets work still under way finish before the io context stops.
    void TearDown() override {
        std::this_thread::sleep_for(50ms);
        runtime.io().stop();
    }

    // Moves virtual time on in small steps, giving real time to the packets in between.
    bool stepUntil(const std::function<bool()>& condition, int steps = 5000) {
        // At the default 5000 steps this covers 5 virtual seconds and takes at least one real
        // second.
        const Duration step = toDuration(1ms);
        for (int i = 0; i < steps; ++i) {
            if (condition()) return true;
            clock.advance(step);
            std::this_thread::sleep_for(200us);
        }
        // Looks once more, since the last step may have been the one that brought it about.
        return condition();
    }

    // Declared before the runtime, which holds a pointer to it, so that it is destroyed after the
    // runtime.
    VirtualClock clock;
    Runtime runtime{Runtime::Options{2, &clock}};
    SerialQueue serverQueue{"com.brel.amberglade.test.server", runtime};
    SerialQueue clientQueue{"com.brel.amberglade.test.client", runtime};
};

TEST_F(QuicIdleTest, SilentConnectionEndsAfterSixtySeconds) {
    const auto host = makeTestIdentity("Amberglade Host");
    const auto viewer = makeTestIdentity("Viewer");
    TestServer server(serverQueue, host, [](ByteView) { return true; });
    auto client = quic::Connection::dial(quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), server.port()},
                                         pinnedDial(viewer, host.certificateDer), clientQueue);
    auto clientProbe = std::make_shared<ConnectionProbe>();
    client->start(clientProbe->handler());
    ASSERT_TRUE(stepUntil([&] { return clientProbe->isReady(); }));
    auto accepted = server.waitConnection();
    ASSERT_NE(accepted, nullptr);
    auto serverProbe = server.probe();
    ASSERT_TRUE(stepUntil([&] { return serverProbe->isReady(); }));
    // Let the last acknowledgements go out, so nothing is left to retransmit.
    stepUntil([] { return false; }, 200);

    // 55 seconds stay below the limit and the later 10 bring the silence to 65, past it. The real
    // pause in between gives a timer that fires too early the chance to show.
    clock.advance(toDuration(55s));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(clientProbe->end().has_value());
    EXPECT_FALSE(serverProbe->end().has_value());

    clock.advance(toDuration(10s));
    ASSERT_TRUE(clientProbe->waitEnd());
    ASSERT_TRUE(serverProbe->waitEnd());
    for (const auto& probe : {clientProbe, serverProbe}) {
        const auto end = *probe->end();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->kind, QuicError::Kind::idleTimeout) << end->what();
    }
}

}  // namespace
}  // namespace amberglade::testing
