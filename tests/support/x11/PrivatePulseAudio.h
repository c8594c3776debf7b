#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_threaded_mainloop;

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
    // The sources some client records from, by name, one entry per recording stream.
    std::vector<std::string> recordedSources() const;
    // Plays interleaved Float32 stereo at 48 kHz on `sink` and returns when it has been played,
    // with the uptime at which the daemon's word that it began arrived: no earlier than it began.
    // None when it could not be played.
    std::optional<std::uint64_t> play(const std::string& sink, const std::vector<float>& interleaved) const;
    // A null output idles in two-second blocks and notices a new low-latency listener only at the
    // next one; suspending and resuming the outputs makes them pick it up at once.
    void wakeOutputs() const;
    // Ends the daemon at once, as a crash would.
    void kill();

private:
    PrivatePulseAudio(std::string directory, pid_t pid) : directory_(std::move(directory)), pid_(pid) {}
    // Connects the fixture's own client, which keeps the daemon from leaving as idle while the
    // fixture lives; false when it could not connect.
    bool holdOpen(const std::string& server);
    void letGo();

    std::string directory_;
    pid_t pid_;
    pa_threaded_mainloop* holderLoop_ = nullptr;
    pa_context* holder_ = nullptr;
};

}  // namespace amberglade::testing
