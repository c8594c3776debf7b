#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// A PulseAudio daemon of the test's own, in a temporary directory, with two null outputs
// ("first", the default, and "second") at the wire's format and a silent default input. Clients find it through PULSE_SERVER,
// which it sets for this process while it lives.
class PrivatePulseAudio {
public:
    // None, with the reason in `whyNot`, when no daemon could be started.
    static std::unique_ptr<PrivatePulseAudio> start(std::string& whyNot);
    ~PrivatePulseAudio();
    PrivatePulseAudio(const PrivatePulseAudio&) = delete;
    PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

    // Runs `pactl` against this daemon; true when it succeeded.
    bool control(const std::vector<std::string>& arguments) const;
    // What `pactl get-sink-mute` says of `sink`; none when it has no answer.
    std::optional<bool> sinkMuted(const std::string& sink) const;
    // Plays interleaved Float32 stereo at 48 kHz on `sink` and returns when it has been played.
    bool play(const std::string& sink, const std::vector<float>& interleaved) const;
    // A null output idles in two-second blocks and notices a new low-latency listener only at the
    // next one; suspending and resuming the outputs makes them pick it up at once.
    void wakeOutputs() const;
    // Ends the daemon at once, as a crash would.
    void kill();

private:
    PrivatePulseAudio(std::string directory, pid_t pid) : directory_(std::move(directory)), pid_(pid) {}

    std::string directory_;
    pid_t pid_;
};

}  // namespace amberglade::testing
