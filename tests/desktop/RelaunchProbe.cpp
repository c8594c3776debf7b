// Started by the relaunch tests as `relaunch_probe <report file> <arguments…>`. Started plainly, it
// sets itself up as the host does (termination signals blocked, a signal ignored, a descriptor
// without close-on-exec) and relaunches itself. Relaunched, it writes what it started with to the
// report file, which appears complete or not at all.
#include "amberglade/desktop/Relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

constexpr int leakedDescriptor = 42;

int relaunchAsTheHostWould() {
    sigset_t termination;
    sigemptyset(&termination);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, signal);
    sigprocmask(SIG_BLOCK, &termination, nullptr);
    ::signal(SIGUSR1, SIG_IGN);
    ::dup2(::open("/dev/null", O_RDONLY), leakedDescriptor);
    try {
        amberglade::desktop::relaunchSelf();
    } catch (const amberglade::desktop::RelaunchError& error) {
        std::fprintf(stderr, "relaunch failed: %s\n", error.description.c_str());
        return 1;
    }
    return 0;
}

int report(const std::filesystem::path& file, int argc, char** argv) {
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    int blockedCount = 0;
    for (int signal = 1; signal < NSIG; ++signal) blockedCount += sigismember(&blocked, signal) == 1;
    struct sigaction usr1 {};
    sigaction(SIGUSR1, nullptr, &usr1);

    const auto pending = std::filesystem::path(file) += ".pending";
    {
        std::ofstream out(pending);
        out << "blocked " << blockedCount << "\n"
            << "usr1 " << (usr1.sa_handler == SIG_DFL ? "default" : "changed") << "\n"
            << "ownSession " << (::getsid(0) == ::getpid()) << "\n"
            << "descriptorInherited " << (::fcntl(leakedDescriptor, F_GETFD) != -1) << "\n"
            << "markerLeft " << (std::getenv("AMBERGLADE_RELAUNCHED") != nullptr) << "\n";
        for (int i = 1; i < argc; ++i) out << "argument [" << argv[i] << "]\n";
    }
    std::filesystem::rename(pending, file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (!amberglade::desktop::wasRelaunched()) return relaunchAsTheHostWould();
    return report(argv[1], argc, argv);
}
