#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace amberglade::desktop {

// What an output's mute switch says when asked.
enum class MuteState {
    notMuted,
    muted,
    noSuchOutput,       // the sound server has no output of that name (unplugged, say)
    serverUnreachable,  // the sound server did not answer: the output may well still be there
};

// The computer's sound outputs, each named by a UID that stays the same while the output exists.
// Every call from the GUI thread, except where said; each one waits at most two seconds for the
// sound server and throws nothing.
class SoundOutputs {
public:
    virtual ~SoundOutputs() = default;

    // The default output's UID; none when there is no default output or no sound server.
    virtual std::optional<std::string> defaultOutputUID() = 0;
    virtual MuteState muteState(const std::string& uid) = 0;
    // True only when the output exists and took the new value.
    virtual bool setMuted(bool muted, const std::string& uid) = 0;
    // `handler` is called whenever the default output may have changed: when the user or the
    // system switches it, and whenever the sound server becomes reachable (again). It runs on a
    // thread of the outputs' own and must only hand the news on; it replaces an earlier handler
    // and is not called once the outputs are gone.
    virtual void observeDefaultOutput(std::function<void()> handler) = 0;
};

// The sinks of the PulseAudio sound server (PipeWire's pulse server as well), each sink's name as
// its UID and its one mute switch as the output's mute. Connects in the background at once and
// again, every second, after the server went away; never starts a sound server.
std::shared_ptr<SoundOutputs> makePulseOutputs();

}  // namespace amberglade::desktop
