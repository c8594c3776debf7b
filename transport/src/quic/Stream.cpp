/*
 * Forwards the owner's calls to the shared core by queuing closures on its serial queue, so the
 * stream's state changes there whichever thread calls. Each closure that uses the core captures
 * its own shared pointer, which keeps the core alive even if this object is destroyed first. Sends
 * reserve backlog on the calling thread before queuing, and the getters read the core directly.
 */
#include "amberglade/transport/quic/Stream.h"

#include "StreamCore.h"

namespace amberglade::transport::quic {

Stream::Stream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}

Stream::~Stream() {
    // Queued behind the calls already made through this object, so a send followed at once by
    // destruction still reaches the core first.
    core_->queue().async([core = core_] { core->release(); });
}

void Stream::start(Handler handler) {
    core_->queue().async([core = core_, handler = std::move(handler)]() mutable { core->start(std::move(handler)); });
}

void Stream::send(Bytes message, SendCompletion completion) {
    // Counted before the message waits on the queue, so the bound also covers sends from other threads.
    if (!core_->reserveBacklog(message.size())) {
        // The refusal is queued too, so the completion never runs inside the caller's own call.
        core_->queue().async([completion = std::move(completion), error = core_->backlogFullError()] {
            if (completion) completion(error);
        });
        return;
    }
    core_->queue().async([core = core_, message = std::move(message), completion = std::move(completion)]() mutable {
        core->send(std::move(message), std::move(completion));
    });
}

void Stream::receive(std::size_t minimumLength, std::size_t maximumLength, ReceiveCompletion completion) {
    core_->queue().async([core = core_, minimumLength, maximumLength, completion = std::move(completion)]() mutable {
        core->receive(minimumLength, maximumLength, std::move(completion));
    });
}

void Stream::cancel() {
    core_->queue().async([core = core_] { core->cancel(); });
}

std::size_t Stream::backlogBytes() const { return core_->backlogBytes(); }

void Stream::whenBacklogBelow(std::size_t bytes, std::function<void()> action) {
    core_->queue().async([core = core_, bytes, action = std::move(action)]() mutable {
        core->whenBacklogBelow(bytes, std::move(action));
    });
}

std::int64_t Stream::id() const { return core_->id(); }

Endpoint Stream::remoteEndpoint() const { return core_->remoteEndpoint(); }

SerialQueue& Stream::queue() const { return core_->queue(); }

}  // namespace amberglade::transport::quic
