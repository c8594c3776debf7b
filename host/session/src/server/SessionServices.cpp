#include "amberglade/session/SessionServices.h"

#include "amberglade/session/FileExchange.h"
#include "amberglade/session/NetworkInventory.h"
#include "amberglade/session/ViewerStreamControl.h"
#include "x11/X11Connection.h"

#include <xcb/xtest.h>

namespace amberglade {
namespace {

// Input is posted through XTest, so the X display must be reachable and offer it.
bool xTestReachable() {
    const auto connection = X11Connection::shared();
    return connection && connection->hasExtension(&xcb_test_id);
}

}  // namespace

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
        .onScreenWindows = &ShortcutFocus::onScreenWindows,
    };
}

}  // namespace amberglade
