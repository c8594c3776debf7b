/*
 * Starts programs without handing them this process's signal setup. Children made by posix_spawn
 * get an empty signal mask and default actions through spawn attributes; children made by a plain
 * fork get the same from a handler that runs in them right after the fork. `startDetached` takes
 * the first way, gives the program a session of its own and leaves a thread behind that waits for
 * its end.
 */
#include "amberglade/desktop/ChildProcesses.h"

#include "amberglade/core/Log.h"
#include "children/SpawnFileActions.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace amberglade::desktop {
namespace {

void check(int result, const char* what) {
    if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void cleanSignalsOfChild() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An exec puts caught signals back to their default by itself but leaves ignored ones ignored,
    // so only those need changing. Numbers that sigaction refuses are passed over.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            action.sa_handler = SIG_DFL;
            sigaction(signal, &action, nullptr);
        }
    }
}

}  // namespace

CleanSpawnAttributes::CleanSpawnAttributes(short extraFlags) {
    check(posix_spawnattr_init(&attributes_), "posix_spawnattr_init");
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    const int result = [&] {
        if (const int failed = posix_spawnattr_setsigmask(&attributes_, &none)) return failed;
        if (const int failed = posix_spawnattr_setsigdefault(&attributes_, &all)) return failed;
        return posix_spawnattr_setflags(
            &attributes_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
    }();
    // The destructor doesn't run for an object whose constructor throws, so the attributes are
    // destroyed here before `check` throws.
    if (result != 0) {
        posix_spawnattr_destroy(&attributes_);
        check(result, "posix_spawnattr_set");
    }
}

CleanSpawnAttributes::~CleanSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

void cleanSignalsInForkedChildren() {
    // Handlers given to pthread_atfork can't be taken back and add up, so repeated calls must
    // register just one.
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, cleanSignalsOfChild); });
}

std::optional<pid_t> startDetached(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    for (auto& string : strings) argv.push_back(string.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    int result = 0;
    try {
        const CleanSpawnAttributes attributes(POSIX_SPAWN_SETSID);
        SpawnFileActions actions;
        // The child keeps descriptors 0 to 2 and loses those from 3 up.
        result = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
        // glibc's posix_spawnp reports a failed exec as its own result.
        if (result == 0)
            result = posix_spawnp(&child, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    } catch (const std::system_error& error) {
        // Errors thrown while setting up and errors returned by the calls end up as one error
        // number.
        result = error.code().value();
    }
    if (result != 0) {
        Log::connection().error("Couldn't start {}: {}", program, std::strerror(result));
        return std::nullopt;
    }
    // An ended child stays a zombie until it is waited for. Once this thread has done so, the
    // system may reuse the number, so the returned pid surely means this child only while it runs.
    std::thread([child] {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    }).detach();
    return child;
}

}  // namespace amberglade::desktop
