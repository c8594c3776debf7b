#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace amberglade::bench {

// The fastest way this kernel moves 1200-byte datagrams between two sockets on 127.0.0.1: the
// sender hands whole bursts to `sendmmsg` as UDP GSO super-datagrams, the receiver takes them with
// `recvmmsg` and UDP GRO, both blocking (no spinning). Whatever of that the kernel refuses, or
// `offload` false, falls back to one datagram per message (still batched by sendmmsg/recvmmsg).
// On loopback a GSO super-datagram reaches a GRO socket unsplit, so the offloaded figure is close
// to a memory copy; the plain one is what each datagram costs the kernel on its own. The sender keeps at most `window` bytes unreceived, well under
// the receiver's socket buffer, so nothing is lost and every byte sent is a byte delivered.
// Made, used and destroyed on one thread; the receiver runs on a thread of its own.
class UdpBlaster {
public:
    static constexpr std::size_t datagramSize = 1200;

    explicit UdpBlaster(bool offload = true);
    ~UdpBlaster();
    UdpBlaster(const UdpBlaster&) = delete;
    UdpBlaster& operator=(const UdpBlaster&) = delete;

    // Sends `count` datagrams and waits until all have arrived; throws std::runtime_error when
    // they stall for seconds (datagrams lost).
    void transfer(std::uint64_t count);

    bool segmentationOffload() const { return gso_; }
    bool receiveOffload() const { return gro_; }

private:
    void receiveLoop();
    void sendBurst(std::uint64_t count);
    void waitUntilReceived(std::uint64_t count);

    int sender_ = -1;
    int receiver_ = -1;
    bool gso_ = false;
    bool gro_ = false;
    std::uint64_t sent_ = 0;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

// Echoes every datagram back to its sender, on a thread of its own, with blocking calls.
class UdpEcho {
public:
    UdpEcho();
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;

    // Sends `length` bytes and blocks until they come back.
    void roundTrip(std::size_t length);

private:
    int client_ = -1;
    int server_ = -1;
    std::thread thread_;
};

// Throughput and whole-process CPU of a UdpBlaster run of a fixed size, measured once per process.
struct UdpFigures {
    double bytesPerSecond = 0;
    double cpuSecondsPerMegabyte = 0;
};
const UdpFigures& udpBaseline(bool offload = true);
// Seconds one UdpEcho round trip of `roundTripBytes` takes, measured once per process.
inline constexpr std::size_t roundTripBytes = 100;
double udpRoundTripSeconds();

}  // namespace amberglade::bench
