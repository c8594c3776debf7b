#include "amberglade/app/Symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <QPixmap>
#include <functional>

namespace amberglade::app {
namespace {

// Drawn on a 64-unit square.
constexpr int canvas = 64;

void drawDisplay(QPainter& painter, const QRectF& screen) {
    painter.drawRoundedRect(screen, 4, 4);
    const auto foot = QPointF(screen.center().x(), screen.bottom());
    painter.drawLine(foot, foot + QPointF(0, 6));
    painter.drawLine(foot + QPointF(-8, 6), foot + QPointF(8, 6));
}

// A filled disc with the mark cut out of it.
void drawFilledCircle(QPainter& painter, const QColor& color, const std::function<void(QPainter&)>& mark) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(4, 4, 56, 56));
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(QPen(Qt::black, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    mark(painter);
}

void drawDevice(QPainter& painter, const QRectF& body, double corner) {
    painter.drawRoundedRect(body, corner, corner);
    painter.drawLine(QPointF(body.center().x() - 4, body.bottom() - 7),
                     QPointF(body.center().x() + 4, body.bottom() - 7));
}

void draw(QPainter& painter, Symbol symbol, const QColor& color) {
    painter.setPen(QPen(color, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    switch (symbol) {
    case Symbol::twoDisplays:
        drawDisplay(painter, QRectF(4, 8, 34, 26));
        drawDisplay(painter, QRectF(26, 22, 34, 26));
        break;
    case Symbol::displayWithPerson: {
        const QRectF screen(4, 6, 56, 42);
        drawDisplay(painter, screen);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(screen.adjusted(7, 7, -7, -7), 2, 2);
        // The person stands cut out of the filled screen, as someone looking in.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.drawEllipse(QPointF(32, 21), 6, 6);
        painter.drawRoundedRect(QRectF(21, 29, 22, 14), 7, 7);
        break;
    }
    case Symbol::checkmarkCircle:
        drawFilledCircle(painter, color, [](QPainter& p) {
            p.drawPolyline(QPolygonF({QPointF(19, 33), QPointF(28, 42), QPointF(45, 22)}));
        });
        break;
    case Symbol::arrowCircle:
        drawFilledCircle(painter, color, [](QPainter& p) {
            p.drawArc(QRectF(18, 18, 28, 28), 60 * 16, 280 * 16);
            p.drawPolyline(QPolygonF({QPointF(38, 14), QPointF(41, 21), QPointF(34, 24)}));
        });
        break;
    case Symbol::exclamationCircle:
        drawFilledCircle(painter, color, [](QPainter& p) {
            p.drawLine(QPointF(32, 16), QPointF(32, 36));
            p.drawPoint(QPointF(32, 47));
        });
        break;
    case Symbol::dottedCircle:
        painter.setPen(QPen(color, 5, Qt::DotLine, Qt::RoundCap));
        painter.drawEllipse(QRectF(6, 6, 52, 52));
        break;
    case Symbol::globe:
        painter.drawEllipse(QRectF(6, 6, 52, 52));
        painter.drawEllipse(QRectF(21, 6, 22, 52));
        painter.drawLine(QPointF(6, 32), QPointF(58, 32));
        painter.drawLine(QPointF(11, 18), QPointF(53, 18));
        painter.drawLine(QPointF(11, 46), QPointF(53, 46));
        break;
    case Symbol::tablet: drawDevice(painter, QRectF(10, 4, 44, 56), 6); break;
    case Symbol::phone: drawDevice(painter, QRectF(18, 4, 28, 56), 7); break;
    case Symbol::minusCircle:
        painter.drawEllipse(QRectF(6, 6, 52, 52));
        painter.drawLine(QPointF(20, 32), QPointF(44, 32));
        break;
    }
}

}  // namespace

QIcon symbolIcon(Symbol symbol, const QColor& color) {
    QPixmap pixmap(canvas, canvas);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter, symbol, color);
    painter.end();
    return QIcon(pixmap);
}

}  // namespace amberglade::app
