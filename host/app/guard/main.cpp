// amberglade-privacy-guard [--silence-limit <seconds>]
//
// Started by the host with its end of a socket pair as descriptor 3. Puts back what Privacy Mode
// changed on the X server (the restore records) when the host is gone (the socket closes, also
// after SIGKILL) or hung (no heartbeat byte for the silence limit). After a restore for silence it
// keeps waiting: a host that recovers has nothing left to undo, and once it beats again it is
// watched again. Connects to the X server only to restore.

#include "amberglade/desktop/PrivacyRestore.h"

#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

constexpr int hostDescriptor = 3;
constexpr int defaultSilenceLimitSeconds = 15;

std::optional<int> silenceLimitSeconds(int argc, char** argv) {
    if (argc == 1) return defaultSilenceLimitSeconds;
    if (argc != 3 || std::string_view(argv[1]) != "--silence-limit") return std::nullopt;
    std::string_view text(argv[2]);
    int seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds <= 0 || seconds > 3600)
        return std::nullopt;
    return seconds;
}

enum class HostNews { beat, silence, gone };

HostNews awaitHost(int timeoutMilliseconds) {
    pollfd host{hostDescriptor, POLLIN, 0};
    int ready = poll(&host, 1, timeoutMilliseconds);
    if (ready == 0) return HostNews::silence;
    if (ready < 0) return errno == EINTR ? HostNews::beat : HostNews::gone;
    char beats[64];
    ssize_t count = read(hostDescriptor, beats, sizeof beats);
    if (count > 0 || (count < 0 && (errno == EINTR || errno == EAGAIN))) return HostNews::beat;
    return HostNews::gone;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<int> limit = silenceLimitSeconds(argc, argv);
    if (!limit) {
        std::fprintf(stderr, "usage: %s [--silence-limit <seconds>]\n", argv[0]);
        return 2;
    }
    // Whatever else the guard was started with is the host's and must not be kept alive here.
    close_range(hostDescriptor + 1, ~0U, 0);
    // The host's terminal or session ending reaches the host too, which then quits and closes the
    // socket; the guard must still be there to see that.
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);

    bool watching = true;
    for (;;) {
        switch (awaitHost(watching ? *limit * 1000 : -1)) {
        case HostNews::beat:
            watching = true;
            break;
        case HostNews::silence:
            amberglade::desktop::restoreLeftoverPrivacy();
            watching = false;
            break;
        case HostNews::gone:
            amberglade::desktop::restoreLeftoverPrivacy();
            return 0;
        }
    }
}
