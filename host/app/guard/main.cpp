// amberglade-privacy-guard [--silence-limit <seconds>]
//
// Started by the host with its end of a socket pair as descriptor 3, in a session of its own. Puts
// back what Privacy Mode changed (the screens and input devices from the restore records on the X
// server, the sound from the speakers' record in the settings) when the host is gone (the socket
// closes, also after SIGKILL) or hung (no heartbeat byte for the silence limit). After a restore for
// silence it tells the host so with a byte of its own and keeps waiting: a host that recovers finds
// Privacy Mode undone and does not redo it, and once it beats again it is watched again. Connects to
// the X server and the sound server only to restore.

#include "amberglade/app/MacSpeakers.h"
#include "amberglade/app/Settings.h"
#include "amberglade/desktop/PrivacyRestore.h"
#include "amberglade/desktop/SoundOutputs.h"

#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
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
    if (error != std::errc() || end != text.data() + text.size() || seconds <= 0 || seconds > 3600) return std::nullopt;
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

// Gives back the outputs the host muted, exactly as the host's next start would: only those that
// still read muted. True when any was recorded.
bool restoreSound() {
    auto settings = std::make_shared<amberglade::app::Settings>(amberglade::app::Settings::defaultFile());
    if (!amberglade::app::hasMutedOutputs(*settings)) return false;
    amberglade::app::restoreLeftoverSound(amberglade::desktop::makePulseOutputs(), settings);
    return true;
}

// True when anything was left to put back.
bool restoreEverything() {
    const amberglade::desktop::LeftoverPrivacy leftover = amberglade::desktop::restoreLeftoverPrivacy();
    const bool sound = restoreSound();
    return leftover.curtain || leftover.inputBlock || sound;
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
    // socket; the guard must still be there to see that. Its own session keeps the terminal's signals
    // away already; these are ignored too, so that none sent to the guard by hand leaves the screens
    // black with nobody to put them back.
    for (int signal : {SIGINT, SIGHUP, SIGQUIT}) ::signal(signal, SIG_IGN);

    bool watching = true;
    for (;;) {
        switch (awaitHost(watching ? *limit * 1000 : -1)) {
        case HostNews::beat: watching = true; break;
        case HostNews::silence:
            if (restoreEverything()) {
                const char putBack = 1;
                (void)send(hostDescriptor, &putBack, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            watching = false;
            break;
        case HostNews::gone: restoreEverything(); return 0;
        }
    }
}
