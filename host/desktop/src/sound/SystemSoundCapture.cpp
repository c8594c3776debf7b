#include "amberglade/desktop/SystemSoundCapture.h"

#include "sound/PulseRecording.h"

#include <condition_variable>
#include <utility>

namespace amberglade::desktop {

// What one recording tells its owner, shared by the mainloop's thread, the queue and `stop()`.
struct SystemSoundCapture::Delivery {
    std::mutex mutex;
    std::condition_variable handedOver;
    bool active = true;
    int handingOver = 0;         // sound being handed to the owner right now, on the queue
    StartCompletion completion;  // present until the start's outcome has been queued

    bool isActive() {
        std::lock_guard lock(mutex);
        return active;
    }
    // Hands `buffer` over unless the recording was stopped; a stop meanwhile waits until it is done.
    void handOver(const AudioHandler& onAudio, const PcmBuffer& buffer, std::uint64_t captureTime) {
        {
            std::lock_guard lock(mutex);
            if (!active) return;
            ++handingOver;
        }
        onAudio(buffer, captureTime);
        {
            std::lock_guard lock(mutex);
            --handingOver;
        }
        handedOver.notify_all();
    }
    // The hand-over under way has only the rest of one call of the owner's handler to run, on a thread
    // that is already running it: the wait needs no queue to serve anything.
    void waitForHandOver() {
        std::unique_lock lock(mutex);
        handedOver.wait(lock, [&] { return handingOver == 0; });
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
                if (auto pending = delivery->takeCompletion()) {
                    queue->async([pending] { pending(std::nullopt); });
                }
            },
        .failed =
            [queue, delivery, onStop = onStop_](CaptureError error) {
                if (auto pending = delivery->takeCompletion()) {
                    queue->async([pending, error] { pending(error); });
                    return;
                }
                queue->async([delivery, onStop, error] {
                    if (delivery->isActive() && *onStop) (*onStop)(error);
                });
            },
        .sound =
            [queue, delivery, onAudio = onAudio_](PcmBuffer buffer, std::uint64_t captureTime) {
                queue->async([delivery, onAudio, buffer = std::move(buffer), captureTime] {
                    if (*onAudio) delivery->handOver(*onAudio, buffer, captureTime);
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
    std::shared_ptr<Delivery> stopped;
    {
        std::lock_guard lock(mutex_);
        stopped = stopLocked();
    }
    // On the queue no hand-over can be under way but the caller's own.
    if (stopped && !queue_.isCurrent()) stopped->waitForHandOver();
}

std::shared_ptr<SystemSoundCapture::Delivery> SystemSoundCapture::stopLocked() {
    recording_.reset();
    if (!delivery_) return nullptr;
    {
        std::lock_guard deliveryLock(delivery_->mutex);
        delivery_->active = false;
    }
    // A start still under way when the stop came ends quietly, as if it had run and stopped.
    if (auto completion = delivery_->takeCompletion()) queue_.async([completion] { completion(std::nullopt); });
    return std::exchange(delivery_, nullptr);
}

}  // namespace amberglade::desktop
