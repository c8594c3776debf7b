#include "amberglade/app/TrayIcon.h"

#include "amberglade/app/Symbols.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QScreen>
#include <QWidget>

namespace amberglade::app {
namespace {

QColor inkColor() { return QGuiApplication::palette().color(QPalette::WindowText); }

}  // namespace

QIcon TrayIcon::idleIcon() { return symbolIcon(Symbol::twoDisplays, inkColor()); }

QIcon TrayIcon::viewingIcon() { return symbolIcon(Symbol::displayWithPerson, inkColor()); }

TrayIcon::TrayIcon(std::shared_ptr<HostController> host, QWidget* panel, Actions actions)
    : host_(std::move(host)), panel_(panel), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
    menu_->addAction(tr("Amberglade Host"), [this] { actions_.showStatusWindow(); });
    menu_->addAction(tr("Pair New Device…"), [this] { actions_.showPairingWindow(); });
    menu_->addSeparator();
    menu_->addAction(tr("Quit Amberglade Host"), [this] { actions_.quit(); });
    tray_.setContextMenu(menu_.get());
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) showPanel();
    });
    observation_ = host_->observe([this] { refresh(); });
    refresh();
    tray_.show();
}

TrayIcon::~TrayIcon() = default;

QString TrayIcon::label() const {
    return host_->viewerName() ? tr("Amberglade Host: a device is viewing this computer") : tr("Amberglade Host");
}

void TrayIcon::refresh() {
    tray_.setIcon(host_->viewerName() ? viewingIcon() : idleIcon());
    tray_.setToolTip(label());
}

void TrayIcon::showPanel() {
    panel_->adjustSize();
    // Trays that do not say where the icon is get the panel at the pointer.
    const auto iconArea = tray_.geometry();
    const auto anchor = iconArea.isValid() ? iconArea.bottomLeft() : QCursor::pos();
    QRect place(anchor, panel_->sizeHint());
    if (const auto* screen = QGuiApplication::screenAt(anchor)) {
        const auto bounds = screen->availableGeometry();
        if (place.right() > bounds.right()) place.moveRight(bounds.right());
        if (place.bottom() > bounds.bottom()) place.moveBottom(iconArea.isValid() ? iconArea.top() : bounds.bottom());
    }
    panel_->move(place.topLeft());
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

}  // namespace amberglade::app
