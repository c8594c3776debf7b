#include "amberglade/app/PairingWindow.h"

#include "amberglade/app/QrImage.h"
#include "amberglade/app/Symbols.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <optional>

namespace amberglade::app {
namespace {

constexpr int windowWidth = 340;
constexpr int padding = 24;
constexpr int spacing = 16;
constexpr int codeSize = 220;
constexpr int codeMargin = 10;
constexpr int codeCornerRadius = 12;
constexpr int symbolSize = 48;
// The platform's text styles, as sizes relative to the body text (13 points).
constexpr double title2Scale = 17.0 / 13.0;
constexpr double captionScale = 10.0 / 13.0;

const QColor pairedGreen(0x34, 0xc7, 0x59);

// Texts here may hold a device's name: never read as markup.
QLabel* makeText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

void scaleFont(QLabel* label, double scale, QFont::Weight weight) {
    auto font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(weight);
    label->setFont(font);
}

void useSecondaryStyle(QLabel* label) { label->setForegroundRole(QPalette::PlaceholderText); }

QVBoxLayout* makePanelLayout(QWidget* panel) {
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

// The code drawn with hard module edges into a fixed square, on a white rounded margin that is
// also its quiet zone.
class QrCodeView final : public QWidget {
public:
    explicit QrCodeView(QWidget* parent) : QWidget(parent) {
        setFixedSize(codeSize + 2 * codeMargin, codeSize + 2 * codeMargin);
    }

    // No image hides the view. The image shows the secret: it is held only while it is shown.
    void setImage(std::optional<QImage> image) {
        image_ = std::move(image);
        setVisible(image_.has_value());
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!image_) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath margin;
        margin.addRoundedRect(QRectF(rect()), codeCornerRadius, codeCornerRadius);
        painter.fillPath(margin, Qt::white);
        // Smoothing would grey the module edges that the camera looks for.
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(QRect(codeMargin, codeMargin, codeSize, codeSize), *image_);
    }

private:
    std::optional<QImage> image_;
};

PairingWindow::PairingWindow(std::shared_ptr<HostController> host, QWidget* parent)
    : QWidget(parent), host_(std::move(host)) {
    setWindowTitle(tr("Pair New Device"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    // The window's height follows the panel it shows; its width stays.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    for (auto* panel : {makeInvitationPanel(), makePairedPanel(), makeNoCodePanel()}) {
        panel->setFixedWidth(windowWidth - 2 * padding);
        layout->addWidget(panel);
    }
    observation_ = host_->observe([this] { showState(); });
    showState();
}

QWidget* PairingWindow::makeInvitationPanel() {
    invitationPanel_ = new QWidget(this);
    auto* layout = makePanelLayout(invitationPanel_);

    auto* title = makeText(tr("Pair a New Device"), invitationPanel_);
    scaleFont(title, title2Scale, QFont::DemiBold);
    layout->addWidget(title);

    code_ = new QrCodeView(invitationPanel_);
    code_->setAccessibleName(tr("Pairing code"));
    layout->addWidget(code_, 0, Qt::AlignHCenter);

    layout->addWidget(makeText(tr("Open Amberglade on your iPhone or iPad and scan this code."), invitationPanel_));

    auto* promise =
        makeText(tr("The code works once, within five minutes, and never leaves this screen."), invitationPanel_);
    scaleFont(promise, captionScale, QFont::Normal);
    useSecondaryStyle(promise);
    layout->addWidget(promise);

    auto* cancel = new QPushButton(tr("Cancel"), invitationPanel_);
    connect(cancel, &QPushButton::clicked, this, &QWidget::close);
    layout->addWidget(cancel, 0, Qt::AlignHCenter);
    return invitationPanel_;
}

QWidget* PairingWindow::makePairedPanel() {
    pairedPanel_ = new QWidget(this);
    auto* layout = makePanelLayout(pairedPanel_);

    auto* symbol = new QLabel(pairedPanel_);
    symbol->setPixmap(symbolIcon(Symbol::checkmarkCircle, pairedGreen).pixmap(symbolSize));
    layout->addWidget(symbol, 0, Qt::AlignHCenter);

    pairedWith_ = makeText({}, pairedPanel_);
    scaleFont(pairedWith_, 1, QFont::DemiBold);
    layout->addWidget(pairedWith_);

    auto* reach = makeText(tr("It can now connect to this computer whenever it's on the same network."), pairedPanel_);
    useSecondaryStyle(reach);
    layout->addWidget(reach);

    done_ = new QPushButton(tr("Done"), pairedPanel_);
    done_->setDefault(true);
    connect(done_, &QPushButton::clicked, this, &QWidget::close);
    layout->addWidget(done_, 0, Qt::AlignHCenter);
    return pairedPanel_;
}

QWidget* PairingWindow::makeNoCodePanel() {
    noCodePanel_ = new QWidget(this);
    auto* layout = makePanelLayout(noCodePanel_);

    noCodeNotice_ = makeText({}, noCodePanel_);
    useSecondaryStyle(noCodeNotice_);
    layout->addWidget(noCodeNotice_);

    showNewCode_ = new QPushButton(tr("Show a New Code"), noCodePanel_);
    showNewCode_->setDefault(true);
    connect(showNewCode_, &QPushButton::clicked, this, [this] { host_->showPairingCode(); });
    layout->addWidget(showNewCode_, 0, Qt::AlignHCenter);
    return noCodePanel_;
}

void PairingWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A code already showing goes on showing, with the time it has left.
    if (!event->spontaneous() && !host_->pairingInvitation()) host_->showPairingCode();
}

// Closing by the title bar, Escape or a button all end in a hide.
void PairingWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) host_->cancelPairing();
}

void PairingWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape: close(); return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Only the shown panel's button answers Return.
        if (!pairedPanel_->isHidden()) {
            done_->click();
        } else if (!noCodePanel_->isHidden()) {
            showNewCode_->click();
        }
        return;
    default: QWidget::keyPressEvent(event);
    }
}

void PairingWindow::showState() {
    const auto& invitation = host_->pairingInvitation();
    const auto& device = host_->lastPairedDevice();

    code_->setImage(invitation ? makeQRImage(invitation->url(), codeSize) : std::nullopt);
    if (device) pairedWith_->setText(tr("Paired with %1").arg(QString::fromStdString(*device)));
    noCodeNotice_->setText(host_->pairingWithdrawn() ? tr("The code was taken down after several wrong attempts.")
                                                     : tr("No pairing code is showing."));

    invitationPanel_->setVisible(invitation.has_value());
    pairedPanel_->setVisible(!invitation && device);
    noCodePanel_->setVisible(!invitation && !device);
    // The window takes the height of its new texts at once, not on the next turn of the event
    // loop, which would show them clipped for a moment.
    for (auto* panel : {invitationPanel_, pairedPanel_, noCodePanel_}) panel->updateGeometry();
    layout()->activate();
}

}  // namespace amberglade::app
