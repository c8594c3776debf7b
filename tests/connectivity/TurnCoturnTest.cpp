// TurnAllocation against a real coturn on loopback, with a threaded runtime.
#include "Eventually.h"
#include "HelperMissing.h"
#include "TurnServer.h"
#include "amberglade/connectivity/TurnAllocation.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace amberglade::connectivity {
namespace {

using namespace std::chrono_literals;
using amberglade::testing::eventually;
using amberglade::testing::TurnServer;

const Bytes loopbackIP{127, 0, 0, 1};

// Datagrams received on some queue, for the test thread to look at. Any thread.
class Inbox {
public:
    void add(const Bytes& datagram, const TransportAddress& from) {
        std::lock_guard lock(mutex_);
        datagrams_.emplace_back(datagram, from);
    }
    bool has(const Bytes& datagram, const TransportAddress& from) const {
        std::lock_guard lock(mutex_);
        return std::find(datagrams_.begin(), datagrams_.end(), std::pair(datagram, from)) != datagrams_.end();
    }
    // The first datagram that `matches`.
    std::optional<Bytes> find(const std::function<bool(const Bytes&)>& matches) const {
        std::lock_guard lock(mutex_);
        for (const auto& [datagram, from] : datagrams_) {
            // Runs with the mutex held, so `matches` must not call back into this Inbox. The
            // caller gets a copy, which stays valid as the vector grows.
            if (matches(datagram)) return datagram;
        }
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Bytes, TransportAddress>> datagrams_;
};

// Starts a server for each test and gives it clients and peers that share one serial queue. The
// runtime's threads run that queue, so the test thread works on live sockets and allocations
// through `queue.sync` or `await` and reads the results from the locked inboxes.
class TurnCoturnTest : public ::testing::Test {
protected:
    // The inboxes are shared with the handlers set in `addClient`, so a handler that still runs
    // after the Client is erased writes to a live object.
    struct Client {
        std::shared_ptr<UdpSocket> socket;
        std::shared_ptr<TurnAllocation> allocation;
        std::shared_ptr<Inbox> fromServer = std::make_shared<Inbox>();  // raw, as the socket got them
        std::shared_ptr<Inbox> peerData = std::make_shared<Inbox>();    // what the allocation delivered
    };
    struct Peer {
        std::shared_ptr<UdpSocket> socket;
        TransportAddress address;
        std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    };

    // A derived fixture overrides this to change the server's settings. `SetUp` calls it rather
    // than a constructor, so the override is the one that runs.
    virtual std::vector<std::string> serverArguments() const { return {}; }

    // If the server does not start, the assertion fails and GoogleTest skips the test body but
    // still runs `TearDown`, which then finds both lists empty.
    void SetUp() override {
        if (!TurnServer::isInstalled()) HELPER_MISSING() << "turnserver is not installed";
        std::string whyNot;
        server = TurnServer::start(whyNot, serverArguments());
        ASSERT_TRUE(server) << whyNot;
    }

    // Each `release` erases the front client, which ends the loop. The server is a member and
    // still runs here, so allocations can be given back to it.
    void TearDown() override {
        while (!clients.empty()) release(clients.front());
        for (auto& peer : peers) queue.sync([&] { peer.socket->close(); });
    }

    // Joins a socket on a port the system picks to an allocation that uses it. Nothing is
    // allocated on the server until a test calls `allocate`. The reference stays valid as more
    // clients are added, since a std::list does not move its elements.
    Client& addClient() {
        Client& client = clients.emplace_back();
        client.socket = UdpSocket::make(UdpSocket::Family::ipv4, 0, true, 0, queue);
        client.allocation = TurnAllocation::make(server->relayServer(), client.socket, queue);
        // The handler holds the allocation weakly: the allocation was given the socket, so a
        // strong pointer could close a ring of owners, and `release` waits for the allocation to
        // expire. The raw datagram is recorded before `handle` sees it, so once its payload is in
        // `peerData`, the message that carried it can be looked up without waiting.
        queue.sync([&] {
            std::weak_ptr<TurnAllocation> weak = client.allocation;
            client.socket->setOnDatagram([weak, fromServer = client.fromServer, address = server->address()](
                                             const Bytes& datagram, const TransportAddress& from) {
                if (from != address) return;
                fromServer->add(datagram, from);
                if (auto allocation = weak.lock()) allocation->handle(datagram);
            });
            client.allocation->setOnPeerData(
                [inbox = client.peerData](const Bytes& data, const TransportAddress& peer) { inbox->add(data, peer); });
        });
        return client;
    }

    Peer& addPeer() {
        Peer& peer = peers.emplace_back();
        peer.socket = UdpSocket::make(UdpSocket::Family::ipv4, 0, true, 0, queue);
        peer.address = {loopbackIP, peer.socket->port()};
        queue.sync([&] {
            peer.socket->setOnDatagram([inbox = peer.inbox](const Bytes& datagram, const TransportAddress& from) {
                inbox->add(datagram, from);
            });
        });
        return peer;
    }

    // Closes the allocation and waits for its release to end and close the socket (the server's
    // answers to it no longer pass the test's handler), then waits until nothing holds the
    // allocation any more.
    void release(Client& client) {
        std::optional<TransportAddress> relayed;
        queue.sync([&] { relayed = client.allocation->relayedAddress(); });
        // One that never got an address has nothing to release.
        if (relayed) {
            queue.sync([&] { client.allocation->close(); });
            EXPECT_TRUE(eventually([&] {
                bool closed = false;
                queue.sync([&] { closed = client.socket->isClosed(); });
                return closed;
            }));
        }
        queue.sync([&] { client.socket->close(); });
        // Taken before the erase, which destroys the Client and leaves `client` dangling.
        std::weak_ptr<TurnAllocation> released = client.allocation;
        clients.erase(
            std::find_if(clients.begin(), clients.end(), [&](const Client& listed) { return &listed == &client; }));
        EXPECT_TRUE(eventually([&] { return released.expired(); }));
    }

    // Runs `task` on the queue and waits for it; a generous limit only keeps a broken run from hanging.
    template <class T>
    T await(Awaitable<T> task) {
        // `use_future` carries an exception from the coroutine into `get`, so a TurnError reaches
        // the test's own catch. Waiting here on the queue itself would block the very work waited
        // for.
        auto future = boost::asio::co_spawn(queue.executor(), std::move(task), boost::asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the coroutine never ended");
        return future.get();
    }

    // Members are destroyed in reverse order: peers and clients first, then the server, and the
    // queue and runtime last, after what works on them.
    Runtime runtime{Runtime::Options{2, nullptr}};
    SerialQueue queue{"turn-coturn-test", runtime};
    std::unique_ptr<TurnServer> server;
    std::list<Client> clients;
    std::list<Peer> peers;
};

TEST_F(TurnCoturnTest, AllocatesARelayedAddressOnLoopback) {
    Client& client = addClient();
    const TransportAddress relayed = await(client.allocation->allocate());
    EXPECT_EQ(relayed.ip, loopbackIP);
    // The range is half open: the last port allowed is `firstRelayPort() + relayPortCount - 1`.
    EXPECT_GE(relayed.port, server->firstRelayPort());
    EXPECT_LT(relayed.port, server->firstRelayPort() + TurnServer::relayPortCount);
    std::optional<TransportAddress> stored;
    queue.sync([&] { stored = client.allocation->relayedAddress(); });
    EXPECT_EQ(stored, relayed);
}

TEST_F(TurnCoturnTest, RelaysThroughSendAndDataIndications) {
    Client& client = addClient();
    const TransportAddress relayed = await(client.allocation->allocate());
    Peer& peer = addPeer();
    std::set<Bytes> ips;
    // Asks which IPs still need a permission: loopback now, none once `permitAll` has finished. A
    // TURN server drops traffic for a peer without one, so this comes before any data.
    queue.sync([&] { ips = client.allocation->permissionIPs({peer.address}, false); });
    ASSERT_EQ(ips, std::set<Bytes>{loopbackIP});
    await(client.allocation->permitAll(ips));

    queue.sync([&] {
        EXPECT_TRUE(client.allocation->permissionIPs({peer.address}, false).empty());
        client.allocation->send(bytesOf("to the peer"), peer.address);
    });
    EXPECT_TRUE(eventually([&] { return peer.inbox->has(bytesOf("to the peer"), relayed); }));

    queue.sync([&] { peer.socket->send(bytesOf("to the client"), relayed); });
    EXPECT_TRUE(eventually([&] { return client.peerData->has(bytesOf("to the client"), peer.address); }));
    // No channel is bound in this test, so the server has to wrap the peer's data in an
    // indication.
    const auto indication = client.fromServer->find([](const Bytes& datagram) {
        const auto message = StunMessage::parse(datagram);
        return message && message->kind == StunMessage::Kind::indication && message->method == StunMessage::data;
    });
    EXPECT_TRUE(indication);
}

TEST_F(TurnCoturnTest, RelaysThroughAChannel) {
    Client& client = addClient();
    const TransportAddress relayed = await(client.allocation->allocate());
    Peer& peer = addPeer();
    await(client.allocation->permitAll({loopbackIP}));
    await(client.allocation->bind(peer.address, false));

    queue.sync([&] { client.allocation->send(bytesOf("over the channel"), peer.address); });
    EXPECT_TRUE(eventually([&] { return peer.inbox->has(bytesOf("over the channel"), relayed); }));

    queue.sync([&] { peer.socket->send(bytesOf("back over it"), relayed); });
    EXPECT_TRUE(eventually([&] { return client.peerData->has(bytesOf("back over it"), peer.address); }));
    // ChannelData begins with the channel number, and these start at 0x4000, while a STUN message
    // begins with two zero bits. A first byte of 0x40 therefore tells them apart.
    const auto channelData =
        client.fromServer->find([](const Bytes& datagram) { return !datagram.empty() && datagram[0] == 0x40; });
    ASSERT_TRUE(channelData);
    EXPECT_EQ(channelData->at(1), 0x00);  // the first number handed out
}

class TurnCoturnQuotaTest : public TurnCoturnTest {
protected:
    std::vector<std::string> serverArguments() const override { return {"--user-quota", "1"}; }

    // The server frees the quota on a timer tick of its own soon after it took a release.
    bool allocatesOnceTheQuotaFrees(Client& client) {
        // Up to 100 tries with 100 ms after each refusal, about ten seconds of pauses in all. A
        // 486, quota reached, is worth another try; another code is reported and ends the loop at
        // once.
        for (int attempt = 0; attempt < 100; ++attempt) {
            try {
                await(client.allocation->allocate());
                return true;
            } catch (const TurnAllocation::TurnError& error) {
                EXPECT_EQ(error.code(), 486) << error.what();
                if (error.code() != 486) return false;
                std::this_thread::sleep_for(100ms);
            }
        }
        return false;
    }
};

TEST_F(TurnCoturnQuotaTest, ReleaseFreesTheQuota) {
    Client& first = addClient();
    await(first.allocation->allocate());

    // This client never gets an address, so its release in `TearDown` skips closing the
    // allocation.
    Client& second = addClient();
    try {
        await(second.allocation->allocate());
        ADD_FAILURE() << "a second allocation within a quota of one";
    } catch (const TurnAllocation::TurnError& error) {
        EXPECT_EQ(error.errorCase(), TurnAllocation::TurnError::Case::refused);
        EXPECT_EQ(error.code(), 486);
        EXPECT_STREQ(error.what(), "refused(Optional(486))");
    }

    release(first);
    EXPECT_TRUE(allocatesOnceTheQuotaFrees(addClient()));
}

// With a quota of one, a release that the server did not accept shows up as a 486 for the next
// client. The override replaces the base arguments, so it has to repeat the quota.
class TurnCoturnStaleNonceTest : public TurnCoturnQuotaTest {
protected:
    std::vector<std::string> serverArguments() const override {
        return {"--user-quota", "1", "--stale-nonce=" + std::to_string(nonceLifetime.count())};
    }
    static constexpr std::chrono::seconds nonceLifetime{1};
};

TEST_F(TurnCoturnStaleNonceTest, ReleaseWithAStaleNonceStillFreesTheQuota) {
    Client& first = addClient();
    await(first.allocation->allocate());
    // Outlives the nonce (the server reads its clock in whole seconds), so the release meets a 438:
    // released without its retry, the allocation would hold the quota for its whole lifetime.
    std::this_thread::sleep_for(nonceLifetime + 1500ms);

    release(first);
    EXPECT_TRUE(allocatesOnceTheQuotaFrees(addClient()));
}

}  // namespace
}  // namespace amberglade::connectivity
