#pragma once

#include "amberglade/core/FileDescriptor.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace amberglade::desktop {

// The host's side of the privacy guard, a small program that outlives a host that crashed, was
// killed or hung, and then puts back whatever Privacy Mode changed: the screens and the input devices
// from the restore records on the X server, the sound from the speakers' record in the settings. The
// two are joined by a socket pair: the guard restores when the host's end closes (however the host
// ended) or when no heartbeat came for the silence limit. The guard runs in a session of its own, so
// what ends the host's process group (a terminal's Ctrl-C or Ctrl-\, a kill of the group) leaves it
// there to restore. The host's end is close-on-exec, so no program the host starts, nor a relaunched
// host, keeps the guard waiting.
//
// A thread of the object's own beats, so a beat says what the guard needs to know and no more: the
// host process runs, and the thread that puts back what Privacy Mode changed (the GUI thread) has
// turned within the silence limit, as it tells with `mainThreadTurned`. A wait on that thread (a
// slow D-Bus peer, say) stops no beat; a process that is stopped or dead, or a GUI thread that stays
// stuck past twice the limit, lets the guard put everything back. The same thread hears the guard's
// news and reaps a guard that ended, then starts a new one in its place (both logged). Create and
// destroy the object on one thread; `pid` and `mainThreadTurned` are for any thread.
class PrivacyGuard {
public:
    // The guard took the host for hung and put back what Privacy Mode had changed: nothing of it
    // holds any more. Called on the object's thread; it must only hand the news on.
    using PutBack = std::function<void()>;

    // Starts `program` with the guard's end as descriptor 3 and no other of this process's
    // descriptors beyond the standard three. When the program cannot start, that is logged and it is
    // tried again at every beat, as for a guard that ended. Absent, with the error log, only when
    // the object's own thread cannot be woken (no eventfd).
    static std::unique_ptr<PrivacyGuard> start(const std::filesystem::path& program, PutBack putBack,
                                               std::chrono::seconds silenceLimit = std::chrono::seconds(15));
    // Stops the beats and closes the host's end, upon which the guard applies what is left and ends;
    // waits at most 2 s for it to end, and otherwise leaves it to finish on its own.
    ~PrivacyGuard();
    PrivacyGuard(const PrivacyGuard&) = delete;
    PrivacyGuard& operator=(const PrivacyGuard&) = delete;

    // The guard's process now; -1 while none could be started in place of one that ended.
    pid_t pid() const { return pid_; }
    // The thread that undoes Privacy Mode is turning; call about once a second.
    void mainThreadTurned();

private:
    PrivacyGuard(std::filesystem::path program, PutBack putBack, std::chrono::seconds silenceLimit, FileDescriptor stop,
                 FileDescriptor hostEnd, pid_t pid);
    // The object's thread, until `stop_` is signalled.
    void run();
    void beat();
    void hearGuard();
    void replaceGuard();

    const std::filesystem::path program_;
    const PutBack putBack_;
    const std::chrono::seconds silenceLimit_;
    FileDescriptor stop_;
    // Only the object's thread uses these while it runs.
    FileDescriptor hostEnd_;
    bool startFailed_ = false;
    // Guards that ended but could not be reaped yet; tried again at every beat.
    std::vector<pid_t> unreaped_;
    bool isMainThreadStuck_ = false;
    std::atomic<pid_t> pid_;
    // When the main thread last turned, on the steady clock.
    std::atomic<std::chrono::steady_clock::rep> mainThreadTurned_;
    std::thread thread_;
};

}  // namespace amberglade::desktop
