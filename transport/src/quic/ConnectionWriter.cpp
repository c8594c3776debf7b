#include "ConnectionCore.h"
#include "UdpSocket.h"
#include "WakeUp.h"

#include "amberglade/core/WhileAlive.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace amberglade::transport::quic::detail {
namespace {

// Messages gathered into one write call, so that small ones share a packet.
constexpr std::size_t maxVectors = 16;
// The longest wait between two bursts, should the stack's next deadline be a timer other than pacing.
constexpr ngtcp2_duration maxBurstSpacing = 5 * NGTCP2_MILLISECONDS;
// The stack holds an acknowledgement for an eighth of the smoothed round trip, a few microseconds
// on a fast path: nearly every packet received would cost a timer, a wake-up and a packet of its
// own. With no stream data waiting (so no pacing to keep), the timer wakes no sooner than loss
// recovery's own granularity; by then an acknowledgement has usually left with data, and the peer
// allows for far longer (max_ack_delay, 25 ms).
constexpr ngtcp2_duration idleTimerGranularity = NGTCP2_MILLISECONDS;

udp::endpoint endpointOf(const ngtcp2_addr& address) {
    udp::endpoint endpoint;
    std::memcpy(endpoint.data(), address.addr, std::min<std::size_t>(address.addrlen, endpoint.capacity()));
    endpoint.resize(address.addrlen);
    return endpoint;
}

}  // namespace

void ConnectionCore::scheduleFlush() {
    if (flushScheduled_ || !conn_) return;
    flushScheduled_ = true;
    queue_.async(whileAlive(weak_from_this(), &ConnectionCore::flush));
}

// Writes packets until the stack has nothing more, the congestion window or the pacing time stops
// it, or one send quantum has left. After a full quantum no stream data leaves before the stack's
// pacing time, even when an acknowledgement wakes the connection earlier: a large message leaves
// in bursts of one quantum, spaced at the congestion controller's rate.
void ConnectionCore::flush() {
    flushScheduled_ = false;
    if (!conn_ || !port_) return;
    auto self = shared_from_this();
    const ngtcp2_tstamp timestamp = now();
    const std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const std::size_t burst =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / payload, 1, UdpSocket::maxBatch);
    // The burst is written back to back and leaves in one batch: segmented where the kernel can.
    if (packetBuffer_.size() < UdpSocket::maxBatch * payload) packetBuffer_.resize(UdpSocket::maxBatch * payload);
    std::array<std::size_t, UdpSocket::maxBatch> lengths{};
    std::size_t batched = 0;
    std::size_t batchedBytes = 0;
    udp::endpoint batchTo;
    const auto sendBatch = [&] {
        if (batched > 0)
            port_->send(batchTo, ByteView(packetBuffer_.data(), batchedBytes), std::span(lengths.data(), batched));
        batched = 0;
        batchedBytes = 0;
    };

    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    Completions done;
    std::deque<std::int64_t> blocked;
    std::size_t packets = 0;
    int fatal = 0;
    const bool paced = timestamp < nextBurstAt_;
    // A wait that is over is forgotten, so a stream held back for some other reason (flow control,
    // the congestion window) does not wake the connection again and again for it.
    if (!paced) nextBurstAt_ = 0;

    while (true) {
        std::shared_ptr<StreamCore> stream;
        while (!paced && !writeOrder_.empty() && !stream) {
            auto found = streams_.find(writeOrder_.front());
            if (found != streams_.end() && found->second->hasDataToWrite()) {
                stream = found->second;
            } else {
                writeOrder_.pop_front();
            }
        }
        std::array<ngtcp2_vec, maxVectors> vectors{};
        std::size_t count = 0;
        std::size_t length = 0;
        bool fin = false;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        std::int64_t id = -1;
        if (stream) {
            id = stream->id();
            count = stream->gather(vectors.data(), vectors.size(), length, fin);
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        }
        ngtcp2_ssize consumed = -1;
        const auto written = ngtcp2_conn_writev_stream(conn_, &storage.path, &info, packetBuffer_.data() + batchedBytes,
                                                       payload, &consumed, flags, id, vectors.data(), count, timestamp);
        if (stream) {
            // Each stream gets its turn for each packet, so one large message does not hold up the others.
            writeOrder_.pop_front();
            const bool wroteSomething = consumed > 0 || (consumed == 0 && fin && length == 0);
            if (consumed >= 0)
                stream->wrote(static_cast<std::size_t>(consumed),
                              fin && consumed >= 0 && static_cast<std::size_t>(consumed) == length, done);
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || (written == NGTCP2_ERR_WRITE_MORE && !wroteSomething)) {
                blocked.push_back(id);
            } else if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                stream->writeStopped(QuicError(QuicError::Kind::streamReset, "The peer stopped reading the stream"),
                                     done);
            } else if (stream->hasDataToWrite()) {
                writeOrder_.push_back(id);
            }
        }
        if (written == NGTCP2_ERR_WRITE_MORE || written == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
            written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
            continue;
        }
        if (written < 0) {
            fatal = static_cast<int>(written);
            break;
        }
        if (written == 0) break;
        const auto packetLength = static_cast<std::size_t>(written);
        const udp::endpoint to = endpointOf(storage.path.remote);
        if (batched > 0 && to != batchTo) {
            // Another path (a migration probe, say): what went before leaves first.
            const std::size_t start = batchedBytes;
            sendBatch();
            std::memmove(packetBuffer_.data(), packetBuffer_.data() + start, packetLength);
        }
        batchTo = to;
        lengths[batched++] = packetLength;
        batchedBytes += packetLength;
        if (++packets >= burst) break;
    }
    sendBatch();
    for (auto id : blocked) writeOrder_.push_back(id);
    // Streams the stack closed meanwhile (from a timer's work) report their failed sends too.
    for (auto& completion : completions_) done.push_back(std::move(completion));
    completions_.clear();
    if (fatal != 0) {
        for (auto& completion : done) completion();
        failWithLibraryError(fatal);
        return;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, timestamp);
    if (packets >= burst && !paced) {
        nextBurstAt_ = std::min(ngtcp2_conn_get_expiry(conn_), timestamp + maxBurstSpacing);
    }
    armTimer();
    for (auto& completion : done) completion();
    if (state_ == State::lingering && allDelivered()) closeHere(std::nullopt);
}

void ConnectionCore::armTimer() {
    if (!conn_) return;
    const ngtcp2_tstamp current = now();
    const ngtcp2_tstamp stackExpiry = ngtcp2_conn_get_expiry(conn_);
    if (stackExpiry == UINT64_MAX) return;
    const ngtcp2_tstamp expiry =
        wakeUpTime(stackExpiry, current, !writeOrder_.empty(), nextBurstAt_, idleTimerGranularity);
    // An earlier wake-up is already set; it re-arms when it finds nothing due.
    if (timer_ && timerDeadline_ <= expiry) return;
    if (timer_) timer_->cancel();
    const ngtcp2_tstamp delay = expiry > current ? expiry - current : 0;
    timerDeadline_ = expiry;
    timer_ = queue_.asyncAfter(Duration(delay), whileAlive(weak_from_this(), &ConnectionCore::onTimer));
}

void ConnectionCore::onTimer() {
    timer_.reset();
    timerDeadline_ = UINT64_MAX;
    if (!conn_) return;
    auto self = shared_from_this();
    const int rv = ngtcp2_conn_handle_expiry(conn_, now());
    if (rv != 0) {
        failWithLibraryError(rv);
        return;
    }
    flush();
}

}  // namespace amberglade::transport::quic::detail
