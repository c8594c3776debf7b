#include "amberglade/app/AppShell.h"

#include "amberglade/app/StatusView.h"

#include <QVBoxLayout>

namespace amberglade::app {
namespace {

// The frame takes its content's size, growing and shrinking with it: a window that only grew
// would keep a blank strip below content that got shorter.
void fill(QWidget& frame, QWidget* content) {
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content);
}

// Showing alone leaves a minimized window minimized, out of the user's sight.
void bringForward(QWidget& window) {
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace

bool opensStatusWindowAtLaunch(bool launchedAtLogin, bool needsAttention, bool hasTray) {
    return !launchedAtLogin || needsAttention || !hasTray;
}

AppShell::AppShell(std::shared_ptr<HostController> host, bool hasTray, std::function<void()> quit)
    : host_(std::move(host)), hasTray_(hasTray), pairingWindow_(host_), panel_(nullptr, Qt::Popup) {
    statusWindow_.setWindowTitle(tr("Amberglade Host"));
    const StatusView::Actions viewActions{[this] { showPairingWindow(); }, quit};
    fill(statusWindow_, new StatusView(host_, viewActions));
    fill(panel_, new StatusView(host_, viewActions));
    windows_.track(&statusWindow_);
    windows_.track(&pairingWindow_);
    if (hasTray_) {
        tray_ = std::make_unique<TrayIcon>(
            host_, &panel_,
            TrayIcon::Actions{[this] { showStatusWindow(); }, [this] { showPairingWindow(); }, std::move(quit)});
    }
}

AppShell::~AppShell() = default;

void AppShell::finishLaunching(bool launchedAtLogin) {
    if (opensStatusWindowAtLaunch(launchedAtLogin, host_->needsAttention(), hasTray_)) showStatusWindow();
}

void AppShell::reopen() { showStatusWindow(); }

void AppShell::showStatusWindow() { bringForward(statusWindow_); }

void AppShell::showPairingWindow() { bringForward(pairingWindow_); }

}  // namespace amberglade::app
