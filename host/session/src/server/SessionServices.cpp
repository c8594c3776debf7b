/*
 * Binds a session's services to the real system: XTest input, logind screen lock, on-screen
 * windows and streams built from system pipelines. The lambdas run when a session asks, while the
 * display power and screen lock objects are made at once, when system() is called.
 */
#include "amberglade/session/SessionServices.h"

#include "amberglade/desktop/NetworkInventory.h"
#include "amberglade/desktop/OnScreenWindows.h"
#include "amberglade/session/FileExchange.h"
#include "amberglade/session/ViewerStreamControl.h"

namespace amberglade::session {

SessionServices SessionServices::system() {
    return SessionServices{
        .makeInputDevice = [] { return desktop::makeXTestInputDevice(); },
        .mayPostEvents = &desktop::xTestReachable,
        .displayPower = desktop::makeSystemDisplayPower(),
        .wakeTargets = [] { return desktop::wakeTargets(); },
        .downloadsFolder = [] { return session::downloadsFolder(); },
        .makeStreamControl =
            [](StreamControl::Session session) {
                // Made before the session is moved on the next line, because it still reads
                // session.connection.
                auto pipelines = ViewerStreamControl::systemPipelines(session.connection, Runtime::shared());
                return ViewerStreamControl::make(std::move(session), std::move(pipelines));
            },
        .screenLock = desktop::makeLogindScreenLock(),
        .onScreenWindows = &desktop::onScreenWindows,
    };
}

}  // namespace amberglade::session
