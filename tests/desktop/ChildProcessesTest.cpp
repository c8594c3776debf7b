#include "amberglade/desktop/ChildProcesses.h"

#include "amberglade/core/FileDescriptor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace amberglade {

using namespace amberglade::desktop;

namespace {

// The "SigBlk" and "SigIgn" masks of a process's status, without the signals the C library keeps
// for itself (from 32 up to SIGRTMIN), which no program can use and posix_spawn leaves ignored.
std::map<std::string, std::uint64_t> signalMasks(pid_t pid) {
    std::uint64_t libraryOwn = 0;
    for (int signal = 32; signal < SIGRTMIN; ++signal) libraryOwn |= std::uint64_t{1} << (signal - 1);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, std::uint64_t> masks;
    for (std::string line; std::getline(status, line);) {
        for (const char* name : {"SigBlk", "SigIgn"})
            if (line.rfind(std::string(name) + ":\t", 0) == 0)
                masks[name] = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & ~libraryOwn;
    }
    return masks;
}

// Forks and execs as a library would, without asking anyone; returns once the exec happened.
pid_t forkAndExec(const char* program, const char* argument) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp(program, program, argument, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    writeEnd.close();
    char byte = 0;
    // The pipe closes at the exec.
    while (::read(readEnd.get(), &byte, 1) < 0 && errno == EINTR) {}
    return child;
}

// Sets this thread up as the host's threads are: termination signals blocked, and some ignored,
// as a program started from a terminal's background job would have them.
class HostLikeSignals : public ::testing::Test {
protected:
    void SetUp() override {
        sigset_t termination;
        sigemptyset(&termination);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, signal);
        pthread_sigmask(SIG_BLOCK, &termination, &oldMask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGQUIT, &ignore, &oldQuit_);
        sigaction(SIGUSR2, &ignore, &oldUsr2_);
    }
    void TearDown() override {
        sigaction(SIGUSR2, &oldUsr2_, nullptr);
        sigaction(SIGQUIT, &oldQuit_, nullptr);
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }

private:
    sigset_t oldMask_{};
    struct sigaction oldQuit_ {};
    struct sigaction oldUsr2_ {};
};

TEST_F(HostLikeSignals, EveryChildStartsWithNoSignalBlockedOrIgnored) {
    cleanSignalsInForkedChildren();
    struct Way {
        const char* name;
        std::function<pid_t()> start;
    };
    const Way ways[] = {
        {"started detached", [] { return startDetached("sleep", {"1000"}).value_or(-1); }},
        {"forked by a library", [] { return forkAndExec("sleep", "1000"); }},
    };
    for (const auto& way : ways) {
        const pid_t child = way.start();
        ASSERT_GT(child, 0) << way.name;
        const auto masks = signalMasks(child);
        EXPECT_EQ(masks.at("SigBlk"), 0u) << way.name;
        EXPECT_EQ(masks.at("SigIgn"), 0u) << way.name;
        ::kill(child, SIGKILL);
        // The detached child is reaped by its own thread.
        if (std::string(way.name) != "started detached") ::waitpid(child, nullptr, 0);
    }
}

TEST(ChildProcesses, AProgramThatCannotStartIsAbsent) {
    EXPECT_FALSE(startDetached("/nonexistent/amberglade-program", {}).has_value());
}

}  // namespace
}  // namespace amberglade
