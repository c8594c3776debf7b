#pragma once

#include "amberglade/app/AppProcess.h"
#include "amberglade/app/Away.h"
#include "amberglade/app/DesktopInventory.h"
#include "amberglade/app/Pasteboard.h"
#include "amberglade/app/Server.h"
#include "amberglade/app/Settings.h"
#include "amberglade/app/ShareRequests.h"
#include "amberglade/app/Speakers.h"
#include "amberglade/app/StayAwake.h"
#include "amberglade/desktop/ClipboardReader.h"
#include "amberglade/desktop/DesktopAccess.h"
#include "amberglade/desktop/LocalInputBlock.h"
#include "amberglade/desktop/LoginItem.h"
#include "amberglade/desktop/PointerSampler.h"
#include "amberglade/desktop/PrivacyCurtain.h"
#include "amberglade/desktop/PrivacyRestore.h"
#include "amberglade/identity/Keychain.h"

#include <functional>
#include <memory>
#include <string>

namespace amberglade::app {

// Everything the host controller works with on this computer. The application builds the real
// ones; tests hand in their own.
struct HostServices {
    // Holds the host's identity and its paired devices.
    identity::Keychain keychain;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<ServerMaker> serverMaker;
    std::shared_ptr<desktop::DesktopAccess> access;
    // A Wayland session, where the host cannot work.
    bool isWaylandSession = false;
    std::shared_ptr<desktop::LoginItem> loginItem;
    std::shared_ptr<DesktopInventory> inventory;
    std::shared_ptr<Pasteboard> pasteboard;
    // Reads what other programs copy, off the GUI thread.
    std::shared_ptr<desktop::ClipboardReader> clipboardReader;
    std::unique_ptr<desktop::PointerSampler> pointer;
    std::shared_ptr<desktop::PrivacyCurtain> curtain;
    std::shared_ptr<desktop::LocalInputBlock> inputBlock;
    std::shared_ptr<Speakers> speakers;
    // Puts back what a host that died in Privacy Mode left on the screens and input devices.
    std::function<desktop::LeftoverPrivacy()> restoreLeftoverPrivacy;
    // Answers the file manager's share requests; none when there is no runtime folder to meet in.
    std::shared_ptr<ShareRequests> shareRequests;
    std::shared_ptr<AppProcess> process;
    // Access from away, and what keeps the computer awake while it is on. No maker when the build
    // names no rendezvous service: access from away then never starts.
    std::shared_ptr<AwayMaker> awayMaker;
    std::shared_ptr<StayAwake> stayAwake;
    // The name Viewers know this computer by.
    std::string hostName;
};

// This computer's services for the application in `process`, whose clipboard is `pasteboard` and
// whose GUI thread serves `mainQueue`.
HostServices systemHostServices(std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<AppProcess> process,
                                SerialQueue& mainQueue);

}  // namespace amberglade::app
