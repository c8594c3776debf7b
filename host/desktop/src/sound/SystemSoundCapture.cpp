#include "amberglade/desktop/SystemSoundCapture.h"

#include "sound/PulseRecording.h"

#include <utility>

namespace amberglade::desktop {

// What one recording tells its owner, shared by the mainloop's thread, the queue and `stop()`.
struct SystemSoundCapture::Delivery {
    std::mutex mutex;
    bool active = true;
    StartCompletion completion;  // present until the start's outcome has been queued

    bool isActive() {
        std::lock_guard lock(mutex);
        return active;
    }
    StartCompletion takeCompletion() {
        std::lock_guard lock(mutex);
        return std::exchange(completion, nullptr);
    }
};

std::unique_ptr<SoundCapturer> makeSystemSoundCapturer(SoundCapturer::AudioHandler onAudio,
                                                       SoundCapturer::StopHandler onStop, Runtime& runtime) {
    return std::make_unique<SystemSoundCapture>(std::move(onAudio), std::move(onStop), runtime);
}

SystemSoundCapture::SystemSoundCapture(AudioHandler onAudio, StopHandler onStop, Runtime& runtime)
    : queue_(queueLabel, runtime),
      onAudio_(std::make_shared<const AudioHandler>(std::move(onAudio))),
      onStop_(std::make_shared<const StopHandler>(std::move(onStop))) {}

SystemSoundCapture::~SystemSoundCapture() { stop(); }

void SystemSoundCapture::start(StartCompletion completion) {
    std::lock_guard lock(mutex_);
    stopLocked();
    auto delivery = std::make_shared<Delivery>();
    delivery->completion = std::move(completion);
    delivery_ = delivery;

    SerialQueue* queue = &queue_;
    PulseRecording::Listener listener{
        .started =
            [queue, delivery] {
                if (auto completion = delivery->takeCompletion()) {
                    queue->async([completion] { completion(std::nullopt); });
                }
            },
        .failed =
            [queue, delivery, onStop = onStop_](CaptureError error) {
                if (auto completion = delivery->takeCompletion()) {
                    queue->async([completion, error] { completion(error); });
                    return;
                }
                queue->async([delivery, onStop, error] {
                    if (delivery->isActive() && *onStop) (*onStop)(error);
                });
            },
        .sound =
            [queue, delivery, onAudio = onAudio_](PcmBuffer buffer, std::uint64_t captureTime) {
                queue->async([delivery, onAudio, buffer = std::move(buffer), captureTime] {
                    if (delivery->isActive() && *onAudio) (*onAudio)(buffer, captureTime);
                });
            },
    };
    try {
        recording_ = std::make_unique<PulseRecording>(std::move(listener));
    } catch (const CaptureError& error) {
        if (auto pending = delivery->takeCompletion()) queue_.async([pending, error] { pending(error); });
    }
}

void SystemSoundCapture::stop() {
    {
        std::lock_guard lock(mutex_);
        stopLocked();
    }
    // Lets a hand-over already running finish, so none is under way once this returns.
    if (!queue_.isCurrent()) queue_.sync([] {});
}

void SystemSoundCapture::stopLocked() {
    recording_.reset();
    if (!delivery_) return;
    {
        std::lock_guard deliveryLock(delivery_->mutex);
        delivery_->active = false;
    }
    // A start still under way when the stop came ends quietly, as if it had run and stopped.
    if (auto completion = delivery_->takeCompletion()) queue_.async([completion] { completion(std::nullopt); });
    delivery_.reset();
}

}  // namespace amberglade::desktop
