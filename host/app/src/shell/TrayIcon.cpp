#include "amberglade/app/TrayIcon.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

namespace amberglade::app {
namespace {

constexpr int iconSize = 64;

QPixmap blankIcon() {
    QPixmap pixmap(iconSize, iconSize);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QColor inkColor() { return QGuiApplication::palette().color(QPalette::WindowText); }

void drawDisplay(QPainter& painter, const QRectF& screen) {
    painter.drawRoundedRect(screen, 4, 4);
    const auto foot = QPointF(screen.center().x(), screen.bottom());
    painter.drawLine(foot, foot + QPointF(0, 6));
    painter.drawLine(foot + QPointF(-8, 6), foot + QPointF(8, 6));
}

}  // namespace

QIcon TrayIcon::idleIcon() {
    auto pixmap = blankIcon();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(inkColor(), 4));
    drawDisplay(painter, QRectF(4, 8, 34, 26));
    drawDisplay(painter, QRectF(26, 22, 34, 26));
    return QIcon(pixmap);
}

QIcon TrayIcon::viewingIcon() {
    auto pixmap = blankIcon();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(inkColor(), 4));
    const QRectF screen(4, 8, 56, 40);
    painter.drawRoundedRect(screen, 5, 5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(inkColor());
    painter.drawRoundedRect(screen.adjusted(7, 7, -7, -7), 2, 2);
    // The person stands cut out of the filled screen, as someone looking in.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.drawEllipse(QPointF(32, 22), 6, 6);
    QPainterPath shoulders;
    shoulders.addRoundedRect(QRectF(21, 30, 22, 14), 7, 7);
    painter.drawPath(shoulders);
    return QIcon(pixmap);
}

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
