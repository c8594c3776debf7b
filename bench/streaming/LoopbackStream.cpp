/*
 * Builds both ends of a stream in one process and records what crosses it. `connect` must succeed
 * first: it brings up the host's listener, then the Viewer's session, and waits until both sides
 * are ready; `startStreaming` then puts the pipeline on the host's session. From there frames
 * reach `viewerEvent`, which notes them and sends acknowledgements that come back through
 * `hostEvent` to the pipeline. Those callbacks, the encoder factory and the accessors meet in the
 * state behind `mutex_`, and `changed_` wakes whoever waits on it.
 */
#include "LoopbackStream.h"

#include "amberglade/core/Clock.h"
#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/identity/P256PrivateKey.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <thread>

namespace amberglade::bench {

using namespace amberglade::session;
using namespace amberglade::transport;
using identity::DeviceIdentity;
using identity::P256PrivateKey;

namespace {

// Generated on the first call and kept for the process, so the key the listener presents and the
// hash the Viewer expects in `connect` come from the same identity.
const DeviceIdentity& hostIdentity() {
    static const DeviceIdentity identity(P256PrivateKey::generateCompactRepresentable(), "Benchmark Host");
    return identity;
}

const DeviceIdentity& viewerIdentity() {
    static const DeviceIdentity identity(P256PrivateKey::generateCompactRepresentable(), "Benchmark Viewer");
    return identity;
}

// Applies to each of the two waits in `connect` separately, so a failing connect can take up to 30
// seconds.
constexpr auto setUpTimeout = std::chrono::seconds(15);

}  // namespace

LoopbackStream::LoopbackStream() = default;

// Tears down from the source of frames outwards: capture, pipeline, encoders, Viewer, host
// session, listener. The runtimes stop last because the queues need them running to drain.
LoopbackStream::~LoopbackStream() {
    if (pipeline_) {
        pipeline_->stopCapture();
        pipeline_.reset();
    }
    // Takes the list out under the lock but drops the references after it, so no encoder is
    // destroyed while `mutex_` is held.
    std::vector<std::shared_ptr<TimedEncoder>> encoders;
    {
        const std::lock_guard lock(mutex_);
        encoders.swap(encoders_);
    }
    encoders.clear();
    if (viewer_) viewer_->cancel();
    std::shared_ptr<MessageSession> host;
    {
        const std::lock_guard lock(mutex_);
        host = host_;
    }
    if (host) host->cancel();
    if (listener_) listener_->cancel();
    // Lets the closes and their packets settle, then stops the runtimes so no work outlives the queues.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An empty task passed through each queue returns once the handlers queued before it are done;
    // those handlers use this object's members.
    hostQueue_.sync([] {});
    viewerQueue_.sync([] {});
    hostRuntime_.io().stop();
    viewerRuntime_.io().stop();
}

// No port is asked for, so the one to dial is known only when the listener reports Ready. Both
// waits also end on `failure_`, which is why it is tested again after the wait: the predicate
// being true does not mean success. On a plain timeout `failure_` is empty and the fallback text
// is used.
bool LoopbackStream::connect(std::string& whyNot) {
    listener_ = MessageListener::make(std::nullopt, hostIdentity(), std::nullopt, MessageSession::defaultServiceClass,
                                      hostQueue_);
    listener_->start([this](const MessageListener::Event& event) {
        const std::lock_guard lock(mutex_);
        if (const auto* ready = std::get_if<MessageListener::Ready>(&event)) {
            port_ = ready->port;
        } else if (const auto* failed = std::get_if<MessageListener::Failed>(&event)) {
            failure_ = "the host could not listen: " + failed->error.description();
        } else if (const auto* arrived = std::get_if<MessageListener::Session>(&event)) {
            if (host_) return;  // one Viewer only
            host_ = arrived->session;
            // `host_` is set before the session starts because `hostEvent` reaches the session
            // through it.
            host_->start([this](const MessageSession::Event& sessionEvent) { hostEvent(sessionEvent); });
        }
        changed_.notify_all();
    });
    std::uint16_t port = 0;
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, setUpTimeout, [&] { return port_ || failure_; }) || failure_) {
            whyNot = failure_.value_or("the host never listened");
            return false;
        }
        port = *port_;
    }
    // Dials outside the lock, expecting the host by its public key's hash.
    viewer_ = MessageSession::dial(quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), port}, viewerIdentity(),
                                   std::set<Bytes>{hostIdentity().publicKeyHash()}, MessageSession::defaultServiceClass,
                                   false, viewerQueue_);
    viewer_->start([this](const MessageSession::Event& event) { viewerEvent(event); });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, setUpTimeout, [&] { return (viewerReady_ && hostReady_) || failure_; }) || failure_) {
        whyNot = failure_.value_or("the Viewer's session never came up");
        return false;
    }
    return true;
}

// Needs a `connect` that returned true, since the host's session becomes the pipeline's outlet.
void LoopbackStream::startStreaming(StreamPipeline::Setup setup) {
    std::shared_ptr<MessageSession> host;
    {
        const std::lock_guard lock(mutex_);
        host = host_;
    }
    StreamPipeline::Parts parts;
    parts.outlet = host;
    parts.queue = std::make_shared<SerialQueue>(StreamPipeline::queueLabel, hostRuntime_);
    // The same object goes to the pipeline and stays here under its own type, so `grabs` and
    // `handedAt` can read its timings later.
    capture_ = std::make_shared<TimedCapture>(
        desktop::makeScreenCapturer(*parts.queue, setup.profile.kind == StreamKind::thumbnail));
    parts.capture = capture_;
    // Called by the pipeline when it wants an encoder, possibly more than once; each one is kept
    // so that `encoderTimes` still finds frames of an earlier encoder.
    parts.makeEncoder = [this](const VideoEncoder::Settings& settings) {
        auto encoder = std::make_shared<TimedEncoder>(VideoEncoder::make(settings));
        const std::lock_guard lock(mutex_);
        encoders_.push_back(encoder);
        return encoder;
    };
    pipeline_ = StreamPipeline::make(std::move(setup), std::move(parts));
    {
        const std::lock_guard lock(mutex_);
        // Set before the pipeline starts, so even the first frame's acknowledgement finds it. The
        // pointer is weak: `hostEvent` holds the pipeline only for the length of a call, and the
        // destructor's reset is not defeated by it.
        acknowledged_ = pipeline_;
    }
    pipeline_->start();
}

bool LoopbackStream::isFullColor() const { return pipeline_ && pipeline_->state().isFullColor; }

// On the host's queue, as the viewer session takes its Viewer's messages.
void LoopbackStream::hostEvent(const MessageSession::Event& event) {
    if (std::holds_alternative<MessageSession::Ready>(event)) {
        // A paired Viewer: frames may take the protocol's full size.
        host_->setTrusted();
        const std::lock_guard lock(mutex_);
        hostReady_ = true;
        changed_.notify_all();
    } else if (const auto* arrived = std::get_if<MessageSession::Message>(&event)) {
        if (const auto* ack = std::get_if<FrameAck>(&arrived->message)) {
            std::shared_ptr<StreamPipeline> pipeline;
            {
                const std::lock_guard lock(mutex_);
                pipeline = acknowledged_.lock();
            }
            // Called without `mutex_`, which the pipeline's encoder factory locks too and which is
            // not recursive.
            if (pipeline) pipeline->acknowledge(ack->sequence);
        }
    } else if (const auto* closed = std::get_if<MessageSession::Closed>(&event)) {
        const std::lock_guard lock(mutex_);
        // The first failure is the one kept, as later ones tend to follow from it. A close without
        // an error is not recorded on this side.
        if (closed->error && !failure_) failure_ = "the host's session closed: " + closed->error->description();
        changed_.notify_all();
    }
}

// On the Viewer's queue.
void LoopbackStream::viewerEvent(const MessageSession::Event& event) {
    if (std::holds_alternative<MessageSession::Ready>(event)) {
        // The first message makes the host open its media streams.
        viewer_->send(Hello{1, "Benchmark Viewer"});
        const std::lock_guard lock(mutex_);
        viewerReady_ = true;
        changed_.notify_all();
    } else if (const auto* arrived = std::get_if<MessageSession::Message>(&event)) {
        // Read before the acknowledgement is sent and the lock is taken, so neither adds to the
        // measured latency.
        const std::uint64_t now = uptimeNanoseconds();
        if (const auto* frame = std::get_if<VideoFrame>(&arrived->message)) {
            // Frames of other kinds are neither acknowledged nor counted.
            if (frame->kind != StreamKind::primary) return;
            viewer_->send(FrameAck{frame->sequence});
            const std::lock_guard lock(mutex_);
            arrivals_.push_back(Arrival{now, frame->captureTime, frame->data.size(), frame->isKeyframe});
            changed_.notify_all();
        } else if (const auto* report = std::get_if<StreamReport>(&arrived->message)) {
            const std::lock_guard lock(mutex_);
            // Reports are summed over the stream's life; a caller measuring one turn subtracts two
            // snapshots.
            reports_.droppedForNetwork += report->droppedForNetwork;
            reports_.droppedWhileEncoding += report->droppedWhileEncoding;
        } else if (std::holds_alternative<StreamConfiguration>(arrived->message)) {
            const std::lock_guard lock(mutex_);
            ++reports_.configurations;
        }
    } else if (const auto* closed = std::get_if<MessageSession::Closed>(&event)) {
        const std::lock_guard lock(mutex_);
        // Unlike on the host's side, a close without an error counts as a failure here too, unless
        // one is already recorded.
        if (!failure_) {
            failure_ = closed->error ? "the Viewer's session closed: " + closed->error->description()
                                     : std::string("the Viewer's session closed");
        }
        changed_.notify_all();
    }
}

std::vector<LoopbackStream::Arrival> LoopbackStream::arrivals() const {
    const std::lock_guard lock(mutex_);
    return arrivals_;
}

std::size_t LoopbackStream::arrivalCount() const {
    const std::lock_guard lock(mutex_);
    return arrivals_.size();
}

std::uint64_t LoopbackStream::grabs() const { return capture_ ? capture_->grabs() : 0; }

std::optional<std::uint64_t> LoopbackStream::handedAt(std::uint64_t captureTime) const {
    return capture_ ? capture_->handedAt(captureTime) : std::nullopt;
}

// Copies the list under the lock and asks the encoders outside it. They are asked in the order
// they were made, and the first that knows the capture time answers.
std::optional<TimedEncoder::Times> LoopbackStream::encoderTimes(std::uint64_t captureTime) const {
    std::vector<std::shared_ptr<TimedEncoder>> encoders;
    {
        const std::lock_guard lock(mutex_);
        encoders = encoders_;
    }
    for (const auto& encoder : encoders) {
        if (auto times = encoder->timesOf(captureTime)) return times;
    }
    return std::nullopt;
}

LoopbackStream::Reports LoopbackStream::reports() const {
    const std::lock_guard lock(mutex_);
    return reports_;
}

// `count` is over the whole stream, not from the call on: with 5 frames already arrived, waiting
// for 5 returns at once.
bool LoopbackStream::waitForFrames(std::size_t count, double seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return arrivals_.size() >= count; });
}

}  // namespace amberglade::bench
