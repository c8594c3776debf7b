#include "amberglade/share/HostIcon.h"

#include <QPainter>
#include <QPixmap>

namespace amberglade::share {
namespace {

// The host's icon is drawn on a 128-unit square; these are its shapes and colours.
constexpr int canvas = 128;
const QColor amber(0xc8, 0x74, 0x1e);
const QColor cream(0xff, 0xf8, 0xee);

QPixmap drawHostIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(double(size) / canvas, double(size) / canvas);
    painter.setPen(Qt::NoPen);
    painter.setBrush(amber);
    painter.drawRoundedRect(QRectF(4, 4, 120, 120), 26, 26);
    painter.setPen(QPen(cream, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(18, 26, 60, 44), 6, 6);
    // The front display hides the back one where they overlap.
    painter.setBrush(amber);
    painter.drawRoundedRect(QRectF(50, 52, 60, 44), 6, 6);
    painter.drawLine(QPointF(80, 96), QPointF(80, 106));
    painter.drawLine(QPointF(66, 106), QPointF(94, 106));
    painter.end();
    return pixmap;
}

}  // namespace

const QIcon& hostAppIcon() {
    static const QIcon icon = [] {
        QIcon drawn;
        for (const int size : {48, 96, 128}) drawn.addPixmap(drawHostIcon(size));
        return drawn;
    }();
    return icon;
}

}  // namespace amberglade::share
