#include "amberglade/desktop/PrivacyGuard.h"

#include "amberglade/core/Log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace amberglade::desktop {
namespace {

// Where the guard finds its end of the socket pair.
constexpr int guardDescriptor = 3;
constexpr auto exitWait = std::chrono::seconds(2);

class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // The guard's end becomes descriptor 3, every higher one is closed, and the signals the host
    // blocks or handles reach the guard blocked by nothing and with their default action.
    bool prepare(int guardEnd) {
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
        return posix_spawn_file_actions_adddup2(&actions_, guardEnd, guardDescriptor) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, guardDescriptor + 1) == 0 &&
               posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
               posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

std::unique_ptr<PrivacyGuard> PrivacyGuard::start(const std::filesystem::path& program,
                                                  std::chrono::seconds silenceLimit) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        Log::security().error("Couldn't start the privacy guard: {}", std::strerror(errno));
        return nullptr;
    }
    FileDescriptor hostEnd(ends[0]);
    FileDescriptor guardEnd(ends[1]);
    // dup2 onto itself would leave the descriptor close-on-exec, so the guard's end must not be 3.
    if (guardEnd.get() == guardDescriptor) guardEnd = FileDescriptor(fcntl(guardEnd.get(), F_DUPFD_CLOEXEC, 4));
    if (!guardEnd || fcntl(hostEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
        Log::security().error("Couldn't start the privacy guard: {}", std::strerror(errno));
        return nullptr;
    }

    SpawnSettings settings;
    std::string path = program.string();
    std::string limit = std::to_string(silenceLimit.count());
    std::vector<char*> arguments{path.data(), const_cast<char*>("--silence-limit"), limit.data(), nullptr};
    pid_t pid = -1;
    int failure = settings.prepare(guardEnd.get())
                      ? posix_spawn(&pid, path.c_str(), settings.actions(), settings.attributes(), arguments.data(), environ)
                      : EINVAL;
    if (failure != 0) {
        Log::security().error("Couldn't start the privacy guard {}: {}", path, std::strerror(failure));
        return nullptr;
    }
    return std::unique_ptr<PrivacyGuard>(new PrivacyGuard(std::move(hostEnd), pid));
}

PrivacyGuard::~PrivacyGuard() {
    hostEnd_.close();
    auto deadline = std::chrono::steady_clock::now() + exitWait;
    while (waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void PrivacyGuard::heartbeat() {
    const char beat = 1;
    // MSG_NOSIGNAL: a guard that is gone must not take the host down with SIGPIPE.
    (void)send(hostEnd_.get(), &beat, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace amberglade::desktop
