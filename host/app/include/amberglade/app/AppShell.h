#pragma once

#include "amberglade/app/AppWindows.h"
#include "amberglade/app/HostController.h"
#include "amberglade/app/PairingWindow.h"
#include "amberglade/app/TrayIcon.h"

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

namespace amberglade::app {

// Whether the status window opens when the host starts: for every launch by the user; at login
// only when something needs the user's attention; and always when there is no tray to reach the
// host by.
bool opensStatusWindowAtLaunch(bool launchedAtLogin, bool needsAttention, bool hasTray);

// The application's frame around the controller: the tray icon with its panel, the status window
// "Amberglade Host" and the "Pair New Device" window. GUI thread only.
class AppShell final : public QObject {
    Q_OBJECT
public:
    // Without a tray the status window is the only way to the host. `quit` ends the application.
    AppShell(std::shared_ptr<HostController> host, bool hasTray, std::function<void()> quit);
    ~AppShell() override;

    // Opens the status window or not, once, as `opensStatusWindowAtLaunch` decides.
    void finishLaunching(bool launchedAtLogin);
    // Another launch of the host reached this one: the user wants to see it.
    void reopen();
    void showStatusWindow();
    void showPairingWindow();

    QWidget& statusWindow() { return statusWindow_; }
    PairingWindow& pairingWindow() { return pairingWindow_; }
    const AppWindows& windows() const { return windows_; }

private:
    std::shared_ptr<HostController> host_;
    bool hasTray_;
    AppWindows windows_;
    QWidget statusWindow_;
    PairingWindow pairingWindow_;
    QWidget panel_;
    std::unique_ptr<TrayIcon> tray_;
};

}  // namespace amberglade::app
