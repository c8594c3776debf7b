#include "amberglade/session/SessionServices.h"

#include "amberglade/session/FileExchange.h"
#include "amberglade/desktop/NetworkInventory.h"
#include "amberglade/desktop/OnScreenWindows.h"
#include "amberglade/session/ViewerStreamControl.h"

namespace amberglade {

SessionServices SessionServices::system() {
    return SessionServices{
        .makeInputDevice = &makeXTestInputDevice,
        .mayPostEvents = &xTestReachable,
        .displayPower = makeSystemDisplayPower(),
        .wakeTargets = [] { return amberglade::wakeTargets(); },
        .downloadsFolder = [] { return amberglade::downloadsFolder(); },
        .makeStreamControl =
            [](StreamControl::Session session) {
                auto pipelines = ViewerStreamControl::systemPipelines(session.connection, Runtime::shared());
                return ViewerStreamControl::make(std::move(session), std::move(pipelines));
            },
        .screenLock = makeLogindScreenLock(),
        .onScreenWindows = &amberglade::onScreenWindows,
    };
}

}  // namespace amberglade
