#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace amberglade::desktop {

// How the host starts programs. The host blocks its termination signals in every thread (they reach
// it through a signalfd), and a program inherits the signal mask and the ignored signals across
// exec; so every program the host starts is given an empty mask and every signal at its default
// action, as a program started from a shell would be.

// posix_spawn attributes that do so, with `extraFlags` (POSIX_SPAWN_SETSID, say) on top. Throws
// std::system_error when the attributes cannot be set up.
class CleanSpawnAttributes {
public:
    explicit CleanSpawnAttributes(short extraFlags = 0);
    ~CleanSpawnAttributes();
    CleanSpawnAttributes(const CleanSpawnAttributes&) = delete;
    CleanSpawnAttributes& operator=(const CleanSpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// For programs that libraries start with fork and exec, out of the host's reach (libdbus starting a
// session bus, say): from now on every child forked in this process clears its mask and sets the
// ignored signals back to their default before it runs anything. Once per process, early in main;
// further calls do nothing. Any thread.
void cleanSignalsInForkedChildren();

// Starts `program` (looked up in PATH) with `arguments` in a session of its own, with this process's
// environment and standard streams and no other descriptor, and reaps it when it ends, on a thread
// of its own. The child's process id, or absent with the error logged when it could not start.
// Any thread.
std::optional<pid_t> startDetached(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace amberglade::desktop
