#include "amberglade/share/ShareView.h"

#include "amberglade/share/HostIcon.h"
#include "amberglade/share/ShareTexts.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace amberglade::share {
namespace {

constexpr int padding = 20;
constexpr int rowSpacing = 16;
constexpr int iconSpacing = 14;
constexpr int textSpacing = 4;
constexpr int iconSize = 48;
constexpr int busyIndicatorWidth = 64;
// The platform's text styles, as sizes relative to the body text (13 points).
constexpr double calloutScale = 12.0 / 13.0;

// The title may hold the Viewer's name: never read as markup.
QLabel* makeText(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QPushButton* makeButton(const QString& text, const char* name, const std::function<void()>& action, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    QObject::connect(button, &QPushButton::clicked, parent, [action] { action(); });
    return button;
}

}  // namespace

ShareView::ShareView(ShareModel& model, std::function<void()> cancel, std::function<void()> send, QWidget* parent)
    : QWidget(parent), model_(model), cancel_(std::move(cancel)), send_(std::move(send)) {
    setWindowTitle(tr("Send to iPhone or iPad"));
    setWindowIcon(hostAppIcon());
    setFixedWidth(sheetWidth);

    auto* icon = new QLabel(this);
    icon->setFixedSize(iconSize, iconSize);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(hostAppIcon().pixmap(iconSize, iconSize));

    title_ = makeText(this, "title");
    auto titleFont = title_->font();
    titleFont.setWeight(QFont::Bold);
    title_->setFont(titleFont);
    detail_ = makeText(this, "detail");
    auto detailFont = detail_->font();
    detailFont.setPointSizeF(detailFont.pointSizeF() * calloutScale);
    detail_->setFont(detailFont);
    detail_->setForegroundRole(QPalette::PlaceholderText);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("progress"));
    // A range of nothing makes it a busy indicator.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(busyIndicatorWidth);
    cancelButton_ = makeButton(tr("Cancel"), "cancel", cancel_, this);
    sendButton_ = makeButton(tr("Send"), "send", send_, this);
    okButton_ = makeButton(tr("OK"), "ok", cancel_, this);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(textSpacing);
    texts->addWidget(title_);
    texts->addWidget(detail_);
    auto* header = new QHBoxLayout;
    header->setSpacing(iconSpacing);
    header->addWidget(icon, 0, Qt::AlignTop);
    header->addLayout(texts, 1);
    auto* controls = new QHBoxLayout;
    controls->addStretch(1);
    for (QWidget* control : {static_cast<QWidget*>(progress_), static_cast<QWidget*>(cancelButton_),
                             static_cast<QWidget*>(sendButton_), static_cast<QWidget*>(okButton_)}) {
        controls->addWidget(control, 0, Qt::AlignVCenter);
    }
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(padding, padding, padding, padding);
    rows->setSpacing(rowSpacing);
    rows->addLayout(header);
    rows->addLayout(controls);

    connect(&model_, &ShareModel::phaseChanged, this, &ShareView::showPhase);
    connect(&model_, &ShareModel::filesChanged, this, &ShareView::showPhase);
    showPhase();
}

void ShareView::showPhase() {
    using Kind = SharePhase::Kind;
    const auto& phase = model_.phase();
    title_->setText(ShareTexts::title(phase, model_.files()));
    detail_->setText(ShareTexts::detail(phase));
    const bool busy = phase.kind == Kind::loading || phase.kind == Kind::sending;
    const bool choosing = phase.kind == Kind::ready;
    // A share that left something behind waits until the user has read what.
    const bool acknowledging = phase.kind == Kind::nothing || phase.kind == Kind::noDevice ||
                               phase.kind == Kind::hostNotRunning || phase.kind == Kind::failed ||
                               (phase.kind == Kind::sent && !phase.leftOut.isEmpty());
    progress_->setVisible(busy);
    cancelButton_->setVisible(choosing);
    sendButton_->setVisible(choosing);
    okButton_->setVisible(acknowledging);
    adjustSize();
}

void ShareView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        for (auto* button : {sendButton_, okButton_}) {
            if (button->isVisibleTo(this)) {
                button->click();
                return;
            }
        }
        break;
    case Qt::Key_Escape:
        if (cancelButton_->isVisibleTo(this)) {
            cancelButton_->click();
            return;
        }
        break;
    default: break;
    }
    QWidget::keyPressEvent(event);
}

void ShareView::closeEvent(QCloseEvent* event) {
    event->accept();
    cancel_();
}

}  // namespace amberglade::share
