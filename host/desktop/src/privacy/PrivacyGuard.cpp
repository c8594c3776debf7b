#include "amberglade/desktop/PrivacyGuard.h"

#include "amberglade/core/Log.h"
#include "amberglade/desktop/ChildProcesses.h"
#include "children/SpawnFileActions.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace amberglade::desktop {
namespace {

using namespace std::chrono_literals;

// Where the guard finds its end of the socket pair.
constexpr int guardDescriptor = 3;
constexpr auto exitWait = 2s;
// Several beats fit into the silence limit, so a host that is merely slow is never taken for hung.
constexpr auto longestBeatInterval = std::chrono::milliseconds(1s);
constexpr int beatsPerSilenceLimit = 8;

struct SpawnedGuard {
    FileDescriptor hostEnd;
    pid_t pid;
};

std::optional<SpawnedGuard> spawnGuard(const std::filesystem::path& program, std::chrono::seconds silenceLimit,
                                       std::string& whyNot) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        whyNot = std::strerror(errno);
        return std::nullopt;
    }
    FileDescriptor hostEnd(ends[0]);
    FileDescriptor guardEnd(ends[1]);
    // dup2 onto itself would leave the descriptor close-on-exec, so the guard's end must not be 3.
    if (guardEnd.get() == guardDescriptor) guardEnd = FileDescriptor(fcntl(guardEnd.get(), F_DUPFD_CLOEXEC, 4));
    if (!guardEnd || fcntl(hostEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
        whyNot = std::strerror(errno);
        return std::nullopt;
    }

    std::string path = program.string();
    std::string limit = std::to_string(silenceLimit.count());
    std::vector<char*> arguments{path.data(), const_cast<char*>("--silence-limit"), limit.data(), nullptr};
    pid_t pid = -1;
    int failure = 0;
    try {
        // A session of its own, so that what ends the host's process group leaves the guard.
        const CleanSpawnAttributes attributes(POSIX_SPAWN_SETSID);
        SpawnFileActions actions;
        // The guard's end becomes descriptor 3 and every higher one is closed.
        const bool prepared = posix_spawn_file_actions_adddup2(actions.get(), guardEnd.get(), guardDescriptor) == 0 &&
                              posix_spawn_file_actions_addclosefrom_np(actions.get(), guardDescriptor + 1) == 0;
        failure = prepared ? posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), arguments.data(), environ)
                           : EINVAL;
    } catch (const std::system_error& error) {
        failure = error.code().value();
    }
    if (failure != 0) {
        whyNot = path + ": " + std::strerror(failure);
        return std::nullopt;
    }
    return SpawnedGuard{std::move(hostEnd), pid};
}

// Reaps the guard once it has ended, waiting at most until `deadline`; its status, if it ended by then.
std::optional<int> reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) return status;
        if (ended < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::string describeEnd(std::optional<int> status) {
    if (!status) return "it did not end";
    if (WIFSIGNALED(*status)) return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(*status));
    return "exit status " + std::to_string(WEXITSTATUS(*status));
}

}  // namespace

PrivacyGuard::PrivacyGuard(std::filesystem::path program, PutBack putBack, std::chrono::seconds silenceLimit,
                           FileDescriptor stop, FileDescriptor hostEnd, pid_t pid)
    : program_(std::move(program)),
      putBack_(std::move(putBack)),
      silenceLimit_(silenceLimit),
      stop_(std::move(stop)),
      hostEnd_(std::move(hostEnd)),
      pid_(pid),
      mainThreadTurned_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

void PrivacyGuard::mainThreadTurned() {
    mainThreadTurned_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::unique_ptr<PrivacyGuard> PrivacyGuard::start(const std::filesystem::path& program, PutBack putBack,
                                                  std::chrono::seconds silenceLimit) {
    FileDescriptor stop(eventfd(0, EFD_CLOEXEC));
    if (!stop) {
        Log::security().error("Couldn't start the privacy guard: {}", std::strerror(errno));
        return nullptr;
    }
    std::string whyNot;
    std::optional<SpawnedGuard> spawned = spawnGuard(program, silenceLimit, whyNot);
    std::unique_ptr<PrivacyGuard> guard(new PrivacyGuard(program, std::move(putBack), silenceLimit, std::move(stop),
                                                         spawned ? std::move(spawned->hostEnd) : FileDescriptor(),
                                                         spawned ? spawned->pid : -1));
    if (!spawned) {
        // As for a guard that died: tried again at every beat, so that a later crash is still undone.
        Log::security().error("Couldn't start the privacy guard: {}; trying again", whyNot);
        guard->startFailed_ = true;
    }
    guard->thread_ = std::thread([object = guard.get()] { object->run(); });
    return guard;
}

PrivacyGuard::~PrivacyGuard() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
    if (!hostEnd_) return;
    hostEnd_.close();
    reap(pid_, std::chrono::steady_clock::now() + exitWait);
}

void PrivacyGuard::run() {
    pthread_setname_np(pthread_self(), "privacy-beat");
    const auto interval =
        std::min(longestBeatInterval, std::chrono::milliseconds(silenceLimit_) / beatsPerSilenceLimit);
    auto nextBeat = std::chrono::steady_clock::now();
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= nextBeat) {
            std::erase_if(unreaped_, [](pid_t ended) {
                const pid_t result = waitpid(ended, nullptr, WNOHANG);
                return result == ended || (result < 0 && errno != EINTR);
            });
            // Without a guard, starting one is tried again at every beat.
            if (hostEnd_) {
                beat();
            } else {
                replaceGuard();
            }
            nextBeat = now + interval;
        }
        pollfd ready[2] = {{stop_.get(), POLLIN, 0}, {hostEnd_ ? hostEnd_.get() : -1, POLLIN, 0}};
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextBeat - now);
        if (::poll(ready, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
            Log::security().error("The privacy guard's heartbeat stopped: {}", std::strerror(errno));
            return;
        }
        if (ready[0].revents != 0) return;
        if (ready[1].revents != 0) hearGuard();
    }
}

void PrivacyGuard::beat() {
    const std::chrono::steady_clock::time_point turned{
        std::chrono::steady_clock::duration(mainThreadTurned_.load(std::memory_order_relaxed))};
    const bool stuck = std::chrono::steady_clock::now() - turned > silenceLimit_;
    if (stuck != std::exchange(isMainThreadStuck_, stuck)) {
        if (stuck) {
            Log::security().error(
                "The host's main thread has not turned for {} s; the privacy guard will put "
                "Privacy Mode back",
                silenceLimit_.count());
        } else {
            Log::security().info("The host's main thread turns again");
        }
    }
    if (stuck) return;
    const char beat = 1;
    // MSG_NOSIGNAL: a guard that is gone must not take the host down with SIGPIPE. A beat the socket
    // has no room for is dropped, since the guard then has unread beats already.
    (void)send(hostEnd_.get(), &beat, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void PrivacyGuard::hearGuard() {
    char news[64];
    const ssize_t count = recv(hostEnd_.get(), news, sizeof news, MSG_DONTWAIT);
    if (count > 0) {
        if (putBack_) putBack_();
        return;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // The guard's end closes only when the guard ends.
    const pid_t ended = pid_;
    const std::optional<int> status = reap(ended, std::chrono::steady_clock::now() + exitWait);
    // Its end closes a moment before it can be reaped; on a busy machine that moment can be long.
    if (!status) unreaped_.push_back(ended);
    Log::security().error("The privacy guard (process {}) ended, {}; starting a new one", ended, describeEnd(status));
    hostEnd_ = FileDescriptor();
    pid_ = -1;
    replaceGuard();
}

void PrivacyGuard::replaceGuard() {
    std::string whyNot;
    std::optional<SpawnedGuard> spawned = spawnGuard(program_, silenceLimit_, whyNot);
    if (!spawned) {
        // Once per run of failures: it is tried again at every beat.
        if (!std::exchange(startFailed_, true)) Log::security().error("Couldn't start a new privacy guard: {}", whyNot);
        return;
    }
    startFailed_ = false;
    hostEnd_ = std::move(spawned->hostEnd);
    pid_ = spawned->pid;
    Log::security().info("Started a new privacy guard (process {})", spawned->pid);
}

}  // namespace amberglade::desktop
