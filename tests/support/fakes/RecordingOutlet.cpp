#include "RecordingOutlet.h"

#include <utility>

namespace amberglade::testing {

void RecordingOutlet::Recorder::send(const Message& message) {
    std::function<void(const Message&)> observing;
    {
        const std::lock_guard lock(mutex);
        messages.push_back(message);
        observing = observer;
        changed.notify_all();
    }
    if (observing) observing(message);
}

std::int64_t RecordingOutlet::Recorder::pendingVideoCount(StreamKind kind) const {
    const std::lock_guard lock(mutex);
    const auto found = pendingVideo.find(kind);
    return found == pendingVideo.end() ? 0 : found->second;
}

std::int64_t RecordingOutlet::Recorder::pendingAudioCount() const {
    const std::lock_guard lock(mutex);
    return pendingAudio;
}

void RecordingOutlet::setPending(StreamKind kind, std::int64_t count) {
    const std::lock_guard lock(recorder_->mutex);
    recorder_->pendingVideo[kind] = count;
}

void RecordingOutlet::setPendingAudio(std::int64_t count) {
    const std::lock_guard lock(recorder_->mutex);
    recorder_->pendingAudio = count;
}

std::vector<Message> RecordingOutlet::messages() const {
    const std::lock_guard lock(recorder_->mutex);
    return recorder_->messages;
}

void RecordingOutlet::onSend(std::function<void(const Message&)> observer) {
    const std::lock_guard lock(recorder_->mutex);
    recorder_->observer = std::move(observer);
}

bool RecordingOutlet::waitFor(const std::function<bool(const std::vector<Message>&)>& wanted,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(recorder_->mutex);
    return recorder_->changed.wait_for(lock, timeout, [&] { return wanted(recorder_->messages); });
}

}  // namespace amberglade::testing
