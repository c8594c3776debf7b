#include "amberglade/app/PermissionRow.h"

#include "amberglade/app/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace amberglade::app {
namespace {

constexpr int symbolSize = 16;

// The system's green, blue and orange, which read the same on light and dark panels.
const QColor allowedGreen(0x34, 0xc7, 0x59);
const QColor reopenBlue(0x00, 0x7a, 0xff);
const QColor refusedOrange(0xff, 0x95, 0x00);

}  // namespace

QFont PermissionRow::smaller(QFont font) {
    constexpr double factor = 0.85;
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * factor);
    } else {
        font.setPixelSize(static_cast<int>(font.pixelSize() * factor));
    }
    return font;
}

PermissionRow::PermissionRow(const QString& title, const QString& detail, QWidget* actions, QWidget* parent)
    : QWidget(parent), detail_(detail), symbol_(new QLabel(this)), actions_(actions) {
    // Made in reading order, which is also the order screen readers go through them.
    auto* titleText = new QLabel(title, this);
    titleText->setTextFormat(Qt::PlainText);
    detailText_ = new QLabel(this);

    // The caption style: smaller and secondary, wrapped rather than cut.
    detailText_->setTextFormat(Qt::PlainText);
    detailText_->setWordWrap(true);
    detailText_->setFont(smaller(font()));
    detailText_->setForegroundRole(QPalette::PlaceholderText);

    actions_->setParent(this);
    actions_->setFont(smaller(font()));

    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    text->addWidget(titleText);
    text->addWidget(detailText_);
    text->addWidget(actions_, 0, Qt::AlignLeft);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(symbol_, 0, Qt::AlignTop);
    layout->addLayout(text, 1);

    showState();
}

void PermissionRow::setState(PermissionState state, const QString& whyDenied) {
    if (state == state_ && whyDenied == whyDenied_) return;
    state_ = state;
    whyDenied_ = whyDenied;
    showState();
}

void PermissionRow::showState() {
    switch (state_) {
    case PermissionState::checking:
        showSymbol(Symbol::dottedCircle, palette().color(QPalette::PlaceholderText), tr("Checking"));
        detailText_->setText(detail_);
        break;
    case PermissionState::granted:
        showSymbol(Symbol::checkmarkCircle, allowedGreen, tr("Allowed"));
        detailText_->clear();
        break;
    case PermissionState::needsRestart:
        showSymbol(Symbol::arrowCircle, reopenBlue, tr("Allowed, needs a reopen"));
        detailText_->setText(tr("Allowed. Reopen Amberglade Host to start using it."));
        break;
    case PermissionState::denied:
        showSymbol(Symbol::exclamationCircle, refusedOrange, tr("Not allowed"));
        detailText_->setText(whyDenied_.isEmpty() ? detail_ : whyDenied_);
        break;
    }
    detailText_->setVisible(state_ != PermissionState::granted);
    actions_->setVisible(state_ == PermissionState::denied);
}

void PermissionRow::showSymbol(Symbol symbol, const QColor& color, const QString& accessibleName) {
    symbol_->setPixmap(symbolIcon(symbol, color).pixmap(QSize(symbolSize, symbolSize), devicePixelRatioF()));
    symbol_->setAccessibleName(accessibleName);
}

}  // namespace amberglade::app
