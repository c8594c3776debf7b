/*
 * Measures bulk one-way transfer and small echo round trips over loopback UDP sockets, and keeps
 * the results for the life of the process. In the bulk case the calling thread sends in bursts
 * while a second thread receives, counts datagrams and publishes the total in an atomic counter.
 * The sender compares that total with its own to hold back when too much is outstanding, and
 * sleeps on a condition variable until the receiver catches up. The figures functions build these
 * objects, run a warm-up a tenth of the measured size, then time the real run.
 */
#include "UdpBaseline.h"

#include "ProcessCpu.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace amberglade::bench {
namespace {

using namespace std::chrono_literals;

constexpr int socketBufferBytes = 4 * 1024 * 1024;
// Unreceived bytes the sender allows: a quarter of the receive buffer, so none overflows it.
constexpr std::uint64_t windowBytes = 1024 * 1024;
// Integer division rounds down: 1048576 / 1200 gives 873 datagrams.
constexpr std::uint64_t windowDatagrams = windowBytes / UdpBlaster::datagramSize;
// A GSO super-datagram: as many whole datagrams as fit one UDP payload.
constexpr std::size_t segmentsPerMessage = 50;
constexpr std::size_t messagesPerCall = 16;
constexpr std::size_t receiveSlots = 16;
// Larger than any UDP payload, so a message coalesced by GRO fits in one slot untruncated.
constexpr std::size_t receiveSlotBytes = 65536;

// Reads errno, so call it straight after the failing system call.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The port stays zero, so the kernel picks a free one; localAddress() reads it back.
int openBound() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketBufferBytes, sizeof socketBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBufferBytes, sizeof socketBufferBytes);
    return fd;
}

sockaddr_in localAddress(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

}  // namespace

// The thread starts last because receiveLoop() uses the receiving socket at once. Each offload
// flag is true only if it was asked for and the kernel accepted the option.
UdpBlaster::UdpBlaster(bool offload) {
    sender_ = openBound();
    receiver_ = openBound();
    const sockaddr_in to = localAddress(receiver_);
    if (connect(sender_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("connect");
    const int segment = static_cast<int>(datagramSize);
    const int on = 1;
    gso_ = offload && setsockopt(sender_, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
    gro_ = offload && setsockopt(receiver_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    thread_ = std::thread([this] { receiveLoop(); });
}

// The flag must be set before the wake-up datagram is sent, and the sockets stay open until the
// thread that reads from them has been joined.
UdpBlaster::~UdpBlaster() {
    stopping_ = true;
    // An empty datagram wakes the receiver to see the flag.
    const char nothing = 0;
    send(sender_, &nothing, 0, 0);
    thread_.join();
    close(sender_);
    close(receiver_);
}

void UdpBlaster::receiveLoop() {
    const auto buffers = std::make_unique<std::uint8_t[]>(receiveSlots * receiveSlotBytes);
    std::array<mmsghdr, receiveSlots> messages{};
    std::array<iovec, receiveSlots> vectors{};
    std::array<std::array<char, CMSG_SPACE(sizeof(int))>, receiveSlots> controls{};
    while (true) {
        for (std::size_t i = 0; i < receiveSlots; ++i) {
            vectors[i] = {buffers.get() + i * receiveSlotBytes, receiveSlotBytes};
            // The kernel overwrites the header's lengths and flags on each receive, so every slot
            // is set up again before the next call.
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = controls[i].size();
        }
        // MSG_WAITFORONE blocks for the first message only, then takes whatever else is already
        // queued, up to 16.
        const int count = recvmmsg(receiver_, messages.data(), receiveSlots, MSG_WAITFORONE, nullptr);
        if (count < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::uint64_t datagrams = 0;
        for (int i = 0; i < count; ++i) {
            const std::size_t length = messages[i].msg_len;
            if (length == 0 && stopping_) return;
            // Without a GRO control message the whole payload counts as one datagram.
            std::size_t segment = length;
            for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c; c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    if (size > 0) segment = static_cast<std::size_t>(size);
                }
            }
            // Rounds up so that a short last segment counts: 60000 bytes in 1200-byte segments are
            // 50 datagrams. Skipping empty messages also avoids dividing by zero.
            if (length > 0) datagrams += (length + segment - 1) / segment;
        }
        received_.fetch_add(datagrams, std::memory_order_release);
        // The lock orders the update before a sender that just found the window full goes to sleep.
        { const std::lock_guard lock(mutex_); }
        changed_.notify_one();
    }
}

// The count is a running total since construction, not a number of further datagrams.
void UdpBlaster::waitUntilReceived(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 5s, [&] { return received_.load(std::memory_order_acquire) >= count; })) {
        throw std::runtime_error("UDP baseline stalled: datagrams were lost");
    }
}

// Sends at most 16 messages, so up to 800 datagrams with GSO and 16 without, and may stop short of
// the count. Callers learn the progress from sent_ and call again.
void UdpBlaster::sendBurst(std::uint64_t count) {
    static const std::vector<std::uint8_t> payload(segmentsPerMessage * datagramSize, 0x5a);
    const std::size_t perMessage = gso_ ? segmentsPerMessage : 1;
    std::array<mmsghdr, messagesPerCall> messages{};
    std::array<iovec, messagesPerCall> vectors{};
    std::size_t used = 0;
    for (; used < messagesPerCall && count > 0; ++used) {
        // The last message may be shorter: 120 datagrams with GSO become 50, 50 and 20.
        const std::size_t datagrams = std::min<std::uint64_t>(count, perMessage);
        count -= datagrams;
        vectors[used] = {const_cast<std::uint8_t*>(payload.data()), datagrams * datagramSize};
        messages[used].msg_hdr.msg_iov = &vectors[used];
        messages[used].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < used) {
        const int sent = sendmmsg(sender_, messages.data() + done, static_cast<unsigned>(used - done), 0);
        if (sent > 0) {
            // sendmmsg may accept only some of the messages, so only those are counted and the
            // loop resumes after them.
            for (int i = 0; i < sent; ++i) sent_ += vectors[done + i].iov_len / datagramSize;
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR) continue;
        if (gso_ && (errno == EIO || errno == EINVAL)) {
            // The kernel will not segment for this socket: send one datagram per message from here on.
            const int off = 0;
            setsockopt(sender_, SOL_UDP, UDP_SEGMENT, &off, sizeof off);
            gso_ = false;
            std::uint64_t rest = 0;
            // Only messages not yet accepted are resent. With GSO now off the nested call sends at
            // most 16 of them; transfer() sees the remainder as unsent and carries on.
            for (std::size_t i = done; i < used; ++i) rest += vectors[i].iov_len / datagramSize;
            sendBurst(rest);
            return;
        }
        fail("sendmmsg");
    }
}

void UdpBlaster::transfer(std::uint64_t count) {
    const std::uint64_t target = sent_ + count;
    while (sent_ < target) {
        const std::uint64_t inFlight = sent_ - received_.load(std::memory_order_acquire);
        if (inFlight >= windowDatagrams) {
            // Waits until half the window has drained, so the next bursts are large rather than
            // one datagram per wake-up. With 873 outstanding it resumes at 436 or fewer. The
            // subtraction cannot wrap, since sent_ is at least the window here.
            waitUntilReceived(sent_ - windowDatagrams / 2);
            continue;
        }
        sendBurst(std::min(target - sent_, windowDatagrams - inFlight));
    }
    waitUntilReceived(target);
}

UdpEcho::UdpEcho() {
    client_ = openBound();
    server_ = openBound();
    const sockaddr_in to = localAddress(server_);
    if (connect(client_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("connect");
    thread_ = std::thread([this] {
        std::array<std::uint8_t, 2048> buffer{};
        while (true) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const auto length =
                recvfrom(server_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (length <= 0) return;  // an empty datagram asks it to stop
            sendto(server_, buffer.data(), static_cast<std::size_t>(length), 0, reinterpret_cast<sockaddr*>(&from),
                   fromLength);
        }
    });
}

// The echo thread ends on any empty datagram, so no flag is needed; it is joined before its socket
// closes.
UdpEcho::~UdpEcho() {
    const char nothing = 0;
    send(client_, &nothing, 0, 0);
    thread_.join();
    close(client_);
    close(server_);
}

// The length must be 1 to 2048: zero would end the echo thread, and the buffers hold no more than
// 2048 bytes.
void UdpEcho::roundTrip(std::size_t length) {
    static const std::array<std::uint8_t, 2048> payload{};
    std::array<std::uint8_t, 2048> reply{};
    if (send(client_, payload.data(), length, 0) < 0) fail("send");
    if (recv(client_, reply.data(), reply.size(), 0) < 0) fail("recv");
}

// The static initializer runs on the first call only: 2000 untimed trips, then the average of
// 20000.
double udpRoundTripSeconds() {
    static const double seconds = [] {
        constexpr int count = 20'000;
        UdpEcho echo;
        for (int i = 0; i < count / 10; ++i) echo.roundTrip(roundTripBytes);
        const CpuMeter meter;
        for (int i = 0; i < count; ++i) echo.roundTrip(roundTripBytes);
        return meter.wallSeconds() / count;
    }();
    return seconds;
}

// The first call measures both variants one after the other, whichever is asked for; later calls
// return the stored results.
const UdpFigures& udpBaseline(bool offload) {
    static const auto measure = [](bool withOffload) {
        constexpr std::uint64_t datagrams = 200'000;
        UdpBlaster blaster(withOffload);
        blaster.transfer(datagrams / 10);  // warm-up
        const CpuMeter meter;
        blaster.transfer(datagrams);
        // 200000 datagrams of 1200 bytes make 240 megabytes. transfer() returns only once all have
        // arrived, so the time covers delivery as well as sending.
        const double megabytes = static_cast<double>(datagrams * UdpBlaster::datagramSize) / 1e6;
        return UdpFigures{megabytes * 1e6 / meter.wallSeconds(), meter.cpuSeconds() / megabytes};
    };
    static const UdpFigures offloaded = measure(true);
    static const UdpFigures plain = measure(false);
    return offload ? offloaded : plain;
}

}  // namespace amberglade::bench
