#pragma once

#include "amberglade/protocol/Message.h"
#include "amberglade/transport/MessageOutlet.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace amberglade::testing {

// Stands in for the session: keeps every message sent and answers the pending counts the test
// sets. Copies share what they record. Any thread.
class RecordingOutlet {
public:
    // The outlet to hand the code under test.
    std::shared_ptr<transport::MessageOutlet> outlet() const { return recorder_; }

    void setPending(StreamKind kind, std::int64_t count);
    void setPendingAudio(std::int64_t count);
    std::vector<Message> messages() const;
    // Called with every message as it is sent, on the sender's thread.
    void onSend(std::function<void(const Message&)> observer);
    // Waits until `wanted` holds for the messages sent so far; false after `timeout`.
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& wanted,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

    template <class Payload>
    std::vector<Payload> all() const {
        std::vector<Payload> found;
        for (const Message& message : messages()) {
            if (const auto* payload = std::get_if<Payload>(&message)) found.push_back(*payload);
        }
        return found;
    }

private:
    class Recorder final : public transport::MessageOutlet {
    public:
        void send(const Message& message) override;
        std::int64_t pendingVideoCount(StreamKind kind) const override;
        std::int64_t pendingAudioCount() const override;

        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<Message> messages;
        std::map<StreamKind, std::int64_t> pendingVideo;
        std::int64_t pendingAudio = 0;
        std::function<void(const Message&)> observer;
    };

    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

}  // namespace amberglade::testing
