/*
 * Sends a list of files over a MessageSession as chunks, in order, with at most mostInFlight of
 * them awaiting completion. pump fills that window, each completion pumps again, and a refusal
 * from mayContinue_ leads to a retry after a delay. The work runs on the session's queue, which is
 * what guards the state without a lock. finish reports the outcome once, whereas cancel ends the
 * transfer without calling onFinish_.
 */
#include "amberglade/transport/FileSender.h"

#include "amberglade/core/WhileAlive.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/transport/MessageSession.h"
#include "files/FileHandle.h"

#include <algorithm>

namespace amberglade::transport {

const char* FileSender::SendError::what() const noexcept {
    switch (kind) {
    case Kind::fileShrank: return "A file became shorter after it was offered";
    }
    return "File sending failed";
}

std::shared_ptr<FileSender> FileSender::make(std::uint32_t transferID, std::vector<File> files,
                                             std::shared_ptr<MessageSession> session, std::function<bool()> mayContinue,
                                             Progress onProgress, Finish onFinish) {
    return std::shared_ptr<FileSender>(new FileSender(transferID, std::move(files), std::move(session),
                                                      std::move(mayContinue), std::move(onProgress),
                                                      std::move(onFinish)));
}

FileSender::FileSender(std::uint32_t transferID, std::vector<File> files, std::shared_ptr<MessageSession> session,
                       std::function<bool()> mayContinue, Progress onProgress, Finish onFinish)
    : transferID_(transferID),
      files_(std::move(files)),
      session_(std::move(session)),
      mayContinue_(std::move(mayContinue)),
      onProgress_(std::move(onProgress)),
      onFinish_(std::move(onFinish)) {}

FileSender::~FileSender() = default;

void FileSender::start() {
    // Only this queued task holds the sender strongly. Completions and the retry hold it weakly,
    // so the owner must keep it alive until it finishes.
    session_->queue().async([self = shared_from_this()] { self->pump(); });
}

void FileSender::cancel() {
    if (session_->queue().isCurrent()) {
        stop();
        return;
    }
    session_->queue().async([self = shared_from_this()] { self->stop(); });
}

void FileSender::pump() {
    // mayContinue_ or a completion may call back into pump while the loop runs. The nested call
    // returns at once, and the outer loop sees the changed state on its next check.
    if (isDone_ || isPumping_) return;
    isPumping_ = true;
    sendWhilePermitted();
    isPumping_ = false;
}

void FileSender::sendWhilePermitted() {
    while (!isDone_ && inFlight_ < mostInFlight) {
        // Without a mayContinue_ function, sending is always permitted.
        if (mayContinue_ && !mayContinue_()) {
            holdBack();
            return;
        }
        // The owner may have cancelled from inside its answer.
        if (isDone_) return;
        std::optional<FileChunk> chunk;
        try {
            chunk = nextChunk();
        } catch (const SendError& error) {
            finish(TransportError(error));
            return;
        } catch (const std::system_error& error) {
            finish(TransportError(error));
            return;
        }
        if (!chunk) {
            // With chunks still in flight, the last completion comes back here and finishes.
            if (inFlight_ == 0) finish(std::nullopt);
            return;
        }
        // Counted before the send, so a completion that runs inside it finds its chunk in the
        // count. The length is taken first because the chunk is moved away.
        ++inFlight_;
        const std::size_t length = chunk->data.size();
        session_->send(Message(std::move(*chunk)), whileAlive(weak_from_this(), &FileSender::completed, length));
    }
}

void FileSender::holdBack() {
    // A completion can pump and be refused again while the timer is pending; one timer is enough.
    if (isWaiting_) return;
    isWaiting_ = true;
    retry_ = session_->queue().asyncAfter(retryDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->isWaiting_ = false;
        self->pump();
    });
}

// Each pass returns a chunk or moves on to the next file. A file of two and a half chunk sizes
// gives two full chunks and a half one; the following read asks for 0 bytes, comes back empty and
// closes the file. An empty file gives no chunk at all.
std::optional<FileChunk> FileSender::nextChunk() {
    while (index_ < files_.size()) {
        const File& file = files_[index_];
        if (!handle_) {
            handle_ = std::make_unique<FileHandle>(FileHandle::forReading(file.path));
            offset_ = 0;
        }
        // A file that grew since its offer is sent as offered; the receiver would refuse the rest.
        const std::uint64_t remaining = file.size - offset_;
        Bytes data = handle_->read(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, FileChunk::size)));
        if (!data.empty()) {
            FileChunk chunk{transferID_, static_cast<std::uint16_t>(index_), offset_, std::move(data)};
            offset_ += chunk.data.size();
            return chunk;
        }
        // Without this the receiver would wait for bytes that never come.
        if (remaining > 0) throw SendError(SendError::Kind::fileShrank);
        handle_->close();
        handle_.reset();
        ++index_;
    }
    return std::nullopt;
}

void FileSender::completed(std::size_t length, const std::optional<TransportError>& error) {
    // Chunks still in flight when the sender stopped complete here without effect.
    if (isDone_) return;
    --inFlight_;
    if (error) {
        finish(error);
        return;
    }
    // Progress counts completed chunks, not those merely handed to the session.
    sentBytes_ += length;
    if (onProgress_) onProgress_(sentBytes_);
    pump();
}

void FileSender::finish(const std::optional<TransportError>& error) {
    if (isDone_) return;
    // Taken out first because stop clears the member. The call comes last, when the sender has
    // already let go of its file and timer.
    auto onFinish = std::move(onFinish_);
    stop();
    if (onFinish) onFinish(error);
}

void FileSender::stop() {
    isDone_ = true;
    if (retry_) retry_->cancel();
    retry_.reset();
    if (handle_) {
        try {
            handle_->close();
        } catch (const std::system_error&) {
            // Only read from, so nothing is lost when its close fails.
        }
        handle_.reset();
    }
    // The owner's closures may hold the owner; a stopped sender has no more use for them.
    mayContinue_ = nullptr;
    onProgress_ = nullptr;
    onFinish_ = nullptr;
}

}  // namespace amberglade::transport
