// A stand-in for a host with Privacy Mode on, for the tests of the privacy guard: it lowers the
// curtain on $DISPLAY, starts the guard, prints the guard's process id once both are done, and then
// beats every 200 ms until it is killed or stopped.
//
// curtain_holder <guard program> <silence limit in seconds>

#include "amberglade/desktop/PrivacyCurtain.h"
#include "amberglade/desktop/PrivacyGuard.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto curtain = amberglade::desktop::makeGammaCurtain();
    curtain->lower(std::nullopt);
    if (!curtain->isDown()) return 1;
    auto guard = amberglade::desktop::PrivacyGuard::start(argv[1], std::chrono::seconds(std::stoi(argv[2])));
    if (!guard) return 1;
    std::printf("%d\n", static_cast<int>(guard->pid()));
    std::fflush(stdout);
    for (;;) {
        guard->heartbeat();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
