// A stand-in for a host with Privacy Mode on, for the tests of the privacy guard: it lowers the
// curtain on $DISPLAY, starts the guard, prints the guard's process id once both are done, then
// leaves its main thread stalled for the given seconds (-1: for ever), as a GUI thread that waits on
// another program would be, and then lets it turn as a GUI thread does, until it is killed or
// stopped. The guard object beats from a thread of its own; each time the guard says it put Privacy
// Mode back, the holder prints "put back".
//
// curtain_holder <guard program> <silence limit in seconds> <stall in seconds>

#include "amberglade/desktop/PrivacyCurtain.h"
#include "amberglade/desktop/PrivacyGuard.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto curtain = amberglade::desktop::makeGammaCurtain();
    curtain->lower(std::nullopt);
    if (!curtain->isDown()) return 1;
    auto guard = amberglade::desktop::PrivacyGuard::start(
        argv[1],
        [] {
            std::printf("put back\n");
            std::fflush(stdout);
        },
        std::chrono::seconds(std::stoi(argv[2])));
    if (!guard) return 1;
    std::printf("%d\n", static_cast<int>(guard->pid()));
    std::fflush(stdout);
    const int stall = std::stoi(argv[3]);
    if (stall < 0) {
        for (;;) ::pause();
    }
    std::this_thread::sleep_for(std::chrono::seconds(stall));
    for (;;) {
        guard->mainThreadTurned();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
