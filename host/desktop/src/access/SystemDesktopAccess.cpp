#include "amberglade/desktop/DesktopAccess.h"

#include "access/SystemBusNames.h"
#include "access/X11Offers.h"
#include "x11/X11Connection.h"

namespace amberglade::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto busTimeout = 2000ms;

// A connection of the probe's own, so the answer reflects the server on $DISPLAY now, not one a
// shared connection reached before DISPLAY changed or the server restarted.
bool askTheXServer(bool (*probe)(const X11Connection&)) {
    try {
        return probe(*X11Connection::open());
    } catch (const X11Error&) {
        return false;
    }
}

class SystemDesktopAccess final : public DesktopAccess {
public:
    bool canCaptureScreens() override { return askTheXServer(offersScreenCapture); }
    bool canPostEvents() override { return askTheXServer(offersInputInjection); }
    SystemService localNetworkService() override { return systemBusNameOwner("org.freedesktop.Avahi", busTimeout); }
};

}  // namespace

std::unique_ptr<DesktopAccess> makeSystemDesktopAccess() { return std::make_unique<SystemDesktopAccess>(); }

}  // namespace amberglade::desktop
