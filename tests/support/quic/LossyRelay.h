#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>

namespace amberglade::testing {

// A UDP relay on 127.0.0.1 between one client and a server port, on a thread of its own. It drops
// a share of the datagrams in each direction and delays the others by a base delay plus a random
// jitter, so some overtake others.
class LossyRelay {
public:
    struct Settings {
        double lossRate = 0.05;
        std::chrono::milliseconds delay{20};
        std::chrono::milliseconds jitter{10};
        std::uint32_t seed = 1;
    };

    LossyRelay(std::uint16_t serverPort, Settings settings);
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t forwarded() const { return forwarded_; }
    // From now on drops this share instead.
    void setLossRate(double lossRate) { lossRate_ = lossRate; }

private:
    void receiveNext();

    Settings settings_;
    std::atomic<double> lossRate_;
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint server_;
    std::optional<boost::asio::ip::udp::endpoint> client_;
    boost::asio::ip::udp::endpoint sender_;
    std::array<std::uint8_t, 65536> buffer_{};
    std::mt19937 random_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> forwarded_{0};

    std::thread thread_;
};

}  // namespace amberglade::testing
