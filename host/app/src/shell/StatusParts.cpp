#include "StatusParts.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

namespace amberglade::app {
namespace {

constexpr QColor connectedGreen{52, 199, 89};

double fontScale(TextStyle style) {
    switch (style) {
    case TextStyle::headline:
    case TextStyle::subheadline:
    case TextStyle::callout: return 1.0;
    case TextStyle::caption: return 0.88;
    case TextStyle::caption2: return 0.8;
    }
    return 1.0;
}

QFont::Weight fontWeight(TextStyle style) {
    switch (style) {
    case TextStyle::headline: return QFont::Bold;
    case TextStyle::subheadline: return QFont::DemiBold;
    default: return QFont::Normal;
    }
}

}  // namespace

void applyTextStyle(QWidget* widget, TextStyle style) {
    auto font = widget->font();
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * fontScale(style));
    } else {
        font.setPixelSize(static_cast<int>(font.pixelSize() * fontScale(style)));
    }
    font.setWeight(fontWeight(style));
    widget->setFont(font);
}

QLabel* plainLabel(const QString& text, TextStyle style) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    applyTextStyle(label, style);
    return label;
}

void makeSecondary(QWidget* widget) { widget->setForegroundRole(QPalette::PlaceholderText); }

QLabel* symbolLabel(Symbol symbol, const QColor& color, int size) {
    auto* label = new QLabel;
    label->setPixmap(symbolIcon(symbol, color).pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* linkLabel(const QString& title, const QString& url, TextStyle style) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::RichText);
    label->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), title.toHtmlEscaped()));
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setToolTip(plainToolTip(url));
    applyTextStyle(label, style);
    QObject::connect(label, &QLabel::linkActivated, label,
                     [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
    return label;
}

QString plainToolTip(const QString& text) {
    // Escaped text alone could be taken as plain and show its entities; the <qt> tag settles it.
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

QWidget* firstFittingRow(QWidget* leading, QWidget* trailing, int width) {
    constexpr int besideSpacing = 12;
    constexpr int aboveSpacing = 8;
    auto* row = new QWidget;
    QBoxLayout* layout = nullptr;
    if (leading->sizeHint().width() + besideSpacing + trailing->sizeHint().width() <= width) {
        layout = new QHBoxLayout(row);
        layout->setSpacing(besideSpacing);
        layout->addWidget(leading);
        layout->addStretch();
        layout->addWidget(trailing);
    } else {
        layout = new QVBoxLayout(row);
        layout->setSpacing(aboveSpacing);
        layout->addWidget(leading, 0, Qt::AlignLeft);
        layout->addWidget(trailing, 0, Qt::AlignLeft);
    }
    layout->setContentsMargins(0, 0, 0, 0);
    return row;
}

ConnectionDot::ConnectionDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(8, 8);
    setConnected(false);
}

void ConnectionDot::setConnected(bool connected) {
    if (connected == connected_) return;
    connected_ = connected;
    setAccessibleName(connected ? QCoreApplication::translate("StatusView", "Viewer connected")
                                : QCoreApplication::translate("StatusView", "No viewer connected"));
    update();
}

void ConnectionDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(connected_ ? connectedGreen : palette().color(QPalette::PlaceholderText));
    painter.drawEllipse(rect());
}

}  // namespace amberglade::app
