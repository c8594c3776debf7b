#include "amberglade/app/HostServices.h"

#include "amberglade/app/MacSpeakers.h"
#include "amberglade/desktop/SoundOutputs.h"

#include "amberglade/core/ComputerName.h"

#include <QDBusConnection>

#include <filesystem>

namespace amberglade::app {

HostServices systemHostServices(std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<AppProcess> process,
                                SerialQueue& mainQueue) {
    HostServices services{identity::Keychain(identity::KeychainKind::dataProtection)};
    services.settings = std::make_shared<Settings>(Settings::defaultFile());
    services.serverMaker = makeHostServerMaker();
    services.access = desktop::makeSystemDesktopAccess();
    services.isWaylandSession = desktop::isWaylandSession();
    services.loginItem = desktop::makeAutostartLoginItem(std::filesystem::read_symlink("/proc/self/exe"));
    services.inventory = makeSystemInventory();
    services.pasteboard = std::move(pasteboard);
    services.clipboardReader = desktop::makeX11ClipboardReader();
    services.pointer = desktop::makeX11PointerSampler();
    services.curtain = desktop::makeGammaCurtain();
    services.inputBlock = desktop::makeXInputBlock();
    services.speakers = makeMacSpeakers(desktop::makePulseOutputs(), services.settings, mainQueue);
    services.restoreLeftoverPrivacy = desktop::restoreLeftoverPrivacy;
    services.shareRequests = ShareRequests::make(mainQueue);
    services.process = std::move(process);
    services.awayMaker = makeAwayHostMaker();
    services.stayAwake = makeStayAwake(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
    services.hostName = computerName().value_or("Computer");
    return services;
}

}  // namespace amberglade::app
