#include "amberglade/app/StatusView.h"

#include "StatusParts.h"
#include "amberglade/app/Links.h"
#include "amberglade/app/SetupChecklist.h"
#include "amberglade/app/StatusTexts.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace amberglade::app {
namespace {

constexpr int viewWidth = 320;
constexpr int padding = 16;
constexpr int contentWidth = viewWidth - 2 * padding;

QWidget* holding(QLayout* layout) {
    auto* widget = new QWidget;
    layout->setContentsMargins(0, 0, 0, 0);
    widget->setLayout(layout);
    return widget;
}

QVBoxLayout* stack(int spacing) {
    auto* layout = new QVBoxLayout;
    layout->setSpacing(spacing);
    return layout;
}

// Data shown in a row, which the user may select and copy.
QLabel* valueLabel() {
    auto* label = plainLabel({}, TextStyle::callout);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

void setSmallControl(QPushButton* button) { applyTextStyle(button, TextStyle::caption); }

QString text(const std::string& value) { return QString::fromStdString(value); }

// The page's address without "https://", as people write it.
QString withoutScheme(const std::string& url) {
    const auto address = text(url);
    const auto schemeEnd = address.indexOf(QStringLiteral("://"));
    return schemeEnd < 0 ? address : address.mid(schemeEnd + 3);
}

}  // namespace

void StatusView::StatusRow::setVisible(bool visible) const {
    label->setVisible(visible);
    value->setVisible(visible);
}

StatusView::StatusView(std::shared_ptr<HostController> host, Actions actions, QWidget* parent)
    : QWidget(parent), host_(std::move(host)), actions_(std::move(actions)) {
    setFixedWidth(viewWidth);
    auto* sections = new QVBoxLayout(this);
    sections->setContentsMargins(padding, padding, padding, padding);
    sections->setSpacing(14);
    sections->addWidget(header());
    checklist_ = new SetupChecklist(host_);
    checklistDivider_ = divider();
    sections->addWidget(checklist_);
    sections->addWidget(checklistDivider_);
    sections->addWidget(statusGrid());
    sections->addWidget(divider());
    sections->addWidget(pairedDevices());
    sections->addWidget(divider());
    sections->addWidget(awaySection());
    opensAtLogin_ = new QCheckBox(tr("Open at Login"));
    connect(opensAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        host_->setOpensAtLogin(on);
        // The controller reads the login item back and says nothing when it did not change: a
        // refused change must still snap the switch back.
        opensAtLogin_->setChecked(host_->opensAtLogin());
    });
    sections->addWidget(opensAtLogin_);
    sections->addWidget(quitRow());
    auto* version = plainLabel(builtVersionText(), TextStyle::caption2);
    version->setWordWrap(true);
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    makeSecondary(version);
    sections->addWidget(version);

    connectedForTimer_.setInterval(1000);
    connect(&connectedForTimer_, &QTimer::timeout, this, [this] { showConnectedFor(); });
    observation_ = host_->observe([this] { showValues(); });
    showValues();
}

StatusView::~StatusView() = default;

QSize StatusView::sizeHint() const {
    const auto height = heightForWidth(viewWidth);
    return height < 0 ? QWidget::sizeHint() : QSize(viewWidth, height);
}

QSize StatusView::minimumSizeHint() const { return sizeHint(); }

QWidget* StatusView::header() {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(symbolLabel(Symbol::twoDisplays, palette().color(QPalette::Highlight), 20));
    row->addWidget(plainLabel(tr("Amberglade Host"), TextStyle::headline));
    row->addStretch();
    dot_ = new ConnectionDot;
    row->addWidget(dot_);
    return holding(row);
}

QWidget* StatusView::statusGrid() {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(1, 1);
    int rows = 0;
    const auto addRow = [&](const QString& title, QLabel* value) {
        auto* label = plainLabel(title, TextStyle::callout);
        makeSecondary(label);
        grid->addWidget(label, rows, 0, Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(value, rows, 1);
        ++rows;
        return StatusRow{label, value};
    };
    name_ = addRow(tr("Name"), valueLabel());
    address_ = addRow(tr("Address"), valueLabel());
    // A Viewer's row holds either the wait or the Viewer, in the same place.
    waiting_ = valueLabel();
    waiting_->setText(tr("Waiting for an iPhone or iPad"));
    addRow(tr("Viewer"), waiting_);
    viewer_ = viewerDetails();
    grid->addWidget(viewer_, rows - 1, 1);
    stream_ = addRow(tr("Stream"), valueLabel());
    files_ = addRow(tr("Files"), valueLabel());
    problem_ = addRow(tr("Problem"), valueLabel());
    return holding(grid);
}

QWidget* StatusView::viewerDetails() {
    auto* lines = stack(2);
    viewerName_ = valueLabel();
    lines->addWidget(viewerName_);

    auto* connectedFor = new QHBoxLayout;
    connectedFor->setSpacing(0);
    auto* prefix = plainLabel(tr("Connected for "), TextStyle::caption);
    makeSecondary(prefix);
    connectedForTime_ = plainLabel({}, TextStyle::caption);
    // Digits of one width, so the counting time does not jitter.
    auto fixedDigits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixedDigits.setPointSizeF(connectedForTime_->font().pointSizeF());
    connectedForTime_->setFont(fixedDigits);
    makeSecondary(connectedForTime_);
    connectedFor->addWidget(prefix);
    connectedFor->addWidget(connectedForTime_);
    connectedFor->addStretch();
    connectedFor_ = holding(connectedFor);
    lines->addWidget(connectedFor_);

    auto* path = new QHBoxLayout;
    path->setSpacing(4);
    path->addWidget(symbolLabel(Symbol::globe, palette().color(QPalette::PlaceholderText), 12));
    viewerPathText_ = plainLabel({}, TextStyle::caption);
    makeSecondary(viewerPathText_);
    path->addWidget(viewerPathText_);
    path->addStretch();
    viewerPath_ = holding(path);
    lines->addWidget(viewerPath_);

    auto* row = new QHBoxLayout;
    row->addLayout(lines, 1);
    disconnect_ = new QPushButton(tr("Disconnect"));
    setSmallControl(disconnect_);
    connect(disconnect_, &QPushButton::clicked, this, [this] { endSession(); });
    row->addWidget(disconnect_, 0, Qt::AlignTop);
    return holding(row);
}

QWidget* StatusView::pairedDevices() {
    auto* section = stack(6);
    section->addWidget(plainLabel(tr("Paired Devices"), TextStyle::subheadline));

    auto* empty = stack(6);
    auto* none = plainLabel(tr("None yet. Only paired devices can see or control this computer."), TextStyle::caption);
    none->setWordWrap(true);
    makeSecondary(none);
    empty->addWidget(none);
    empty->addWidget(appHint());
    emptyDevices_ = holding(empty);
    section->addWidget(emptyDevices_);

    deviceRows_ = stack(6);
    section->addWidget(holding(deviceRows_));

    pair_ = new QPushButton(tr("Pair New Device…"));
    setSmallControl(pair_);
    connect(pair_, &QPushButton::clicked, this, [this] { actions_.showPairingWindow(); });
    section->addWidget(pair_, 0, Qt::AlignLeft);
    return holding(section);
}

QWidget* StatusView::appHint() {
    auto* hint = stack(4);
    auto* title = plainLabel(tr("Get Amberglade for iPhone and iPad"), TextStyle::callout);
    auto font = title->font();
    font.setWeight(QFont::Medium);
    title->setFont(font);
    title->setWordWrap(true);
    hint->addWidget(title);
    hint->addWidget(linkLabel(withoutScheme(viewerAppURL()), text(viewerAppURL()), TextStyle::caption));
    auto* then = plainLabel(tr("Then choose Pair New Device, and scan its code with Amberglade."), TextStyle::caption);
    then->setWordWrap(true);
    makeSecondary(then);
    hint->addWidget(then);
    auto* widget = holding(hint);
    widget->layout()->setContentsMargins(0, 4, 0, 4);
    return widget;
}

QWidget* StatusView::quitRow() {
    auto* quit = new QPushButton(tr("Quit Amberglade Host"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QPushButton::clicked, this, [this] { actions_.quit(); });
    auto* links = new QHBoxLayout;
    links->setSpacing(12);
    links->addWidget(linkLabel(tr("Help"), text(supportURL()), TextStyle::callout));
    links->addWidget(linkLabel(tr("Privacy"), text(privacyURL()), TextStyle::callout));
    return firstFittingRow(quit, holding(links), contentWidth);
}

StatusView::DeviceRow StatusView::deviceRow(const Bytes& keyHash) {
    auto* layout = new QHBoxLayout;
    auto* symbol = new QLabel;
    auto* name = plainLabel({}, TextStyle::callout);
    auto* remove = new QPushButton;
    remove->setFlat(true);
    remove->setIcon(symbolIcon(Symbol::minusCircle, palette().color(QPalette::WindowText)));
    remove->setAccessibleName(tr("Remove"));
    connect(remove, &QPushButton::clicked, this, [this, keyHash] { removeDevice(keyHash); });
    layout->addWidget(symbol);
    layout->addWidget(name);
    layout->addStretch();
    layout->addWidget(remove);
    return DeviceRow{keyHash, holding(layout), symbol, name, remove};
}

void StatusView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) host_->refreshPermissions();
}

void StatusView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LocaleChange) showValues();
}

void StatusView::showValues() {
    dot_->setConnected(host_->viewerName().has_value());
    const bool permissionMissing = !host_->allPermissionsGranted();
    checklist_->setVisible(permissionMissing);
    checklistDivider_->setVisible(permissionMissing);

    const auto& serviceName = host_->serviceName();
    name_.setVisible(serviceName.has_value());
    if (serviceName) name_.value->setText(text(*serviceName));
    address_.value->setText(addressText(host_->port(), host_->addresses()));
    showViewer();

    const auto& stream = host_->stream();
    stream_.setVisible(stream || host_->isPaused());
    stream_.value->setText(stream ? streamText(*stream, locale()) : tr("Paused. The viewer can resume it."));
    showFiles();
    const auto& problem = host_->problem();
    problem_.setVisible(problem.has_value());
    if (problem) problem_.value->setText(text(*problem));

    showDevices();
    // A switch for a service the build does not name could only pretend: it stays off.
    const bool hasService = host_->hasRendezvousService();
    allowsAccessFromAway_->setEnabled(hasService);
    allowsAccessFromAway_->setChecked(hasService && host_->allowsAccessFromAway());
    awayStatus_->setText(awayStatusText(hasService, host_->allowsAccessFromAway(), !host_->trustedDevices().empty(),
                                        host_->awayState()));
    opensAtLogin_->setChecked(host_->opensAtLogin());
}

QWidget* StatusView::awaySection() {
    auto* section = new QWidget;
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    allowsAccessFromAway_ = new QCheckBox(tr("Allow Access from Away"));
    connect(allowsAccessFromAway_, &QCheckBox::clicked, this, [this](bool on) { host_->setAllowsAccessFromAway(on); });
    stack->addWidget(allowsAccessFromAway_);
    awayStatus_ = plainLabel({}, TextStyle::caption);
    awayStatus_->setWordWrap(true);
    makeSecondary(awayStatus_);
    stack->addWidget(awayStatus_);
    return section;
}

void StatusView::showViewer() {
    const auto& name = host_->viewerName();
    waiting_->setVisible(!name);
    viewer_->setVisible(name.has_value());
    if (!name) {
        connectedForTimer_.stop();
        return;
    }
    viewerName_->setText(text(*name));
    disconnect_->setToolTip(plainToolTip(
        tr("End %1's session. It won't reconnect until someone connects from it again.").arg(text(*name))));
    connectedFor_->setVisible(host_->viewerConnectedAt().has_value());
    showConnectedFor();
    if (host_->viewerConnectedAt()) {
        if (!connectedForTimer_.isActive()) connectedForTimer_.start();
    } else {
        connectedForTimer_.stop();
    }
    const auto path = host_->viewerPath();
    viewerPath_->setVisible(path.has_value());
    if (path) {
        viewerPathText_->setText(*path == connectivity::PathKind::direct ? tr("From away, direct")
                                                                         : tr("From away, through the relay"));
    }
}

void StatusView::showConnectedFor() {
    const auto since = host_->viewerConnectedAt();
    if (!since) return;
    const auto seconds = identity::Date::now().secondsSinceReferenceDate - since->secondsSinceReferenceDate;
    connectedForTime_->setText(elapsedText(static_cast<std::int64_t>(std::floor(seconds))));
}

void StatusView::showFiles() {
    const auto& received = host_->receivedFiles();
    const bool news = received && showsFilesRow(received->at, identity::Date::now());
    files_.setVisible(news);
    if (news) files_.value->setText(filesText(received->count));
}

void StatusView::showDevices() {
    const auto& peers = host_->trustedDevices();
    std::vector<DeviceRow> shown;
    shown.reserve(peers.size());
    for (const auto& peer : peers) {
        const auto held = std::find_if(devices_.begin(), devices_.end(),
                                       [&](const DeviceRow& row) { return row.keyHash == peer.keyHash; });
        if (held != devices_.end()) {
            shown.push_back(*held);
            devices_.erase(held);
        } else {
            shown.push_back(deviceRow(peer.keyHash));
        }
        const auto& row = shown.back();
        const auto name = text(peer.name);
        if (row.name->text() != name) {
            row.name->setText(name);
            row.symbol->setPixmap(
                symbolIcon(deviceSymbol(name), palette().color(QPalette::PlaceholderText)).pixmap(16, 16));
            row.remove->setToolTip(plainToolTip(tr("Remove %1; it can't connect until it pairs again").arg(name)));
        }
        const auto index = static_cast<int>(shown.size()) - 1;
        if (deviceRows_->indexOf(row.row) != index) {
            deviceRows_->removeWidget(row.row);
            deviceRows_->insertWidget(index, row.row);
            // A layout shows a new child only once the event loop runs; the row belongs on screen now.
            row.row->show();
        }
    }
    // The removed device's own button may be the one being clicked: it goes once the click is over.
    for (const auto& gone : devices_) {
        gone.row->hide();
        deviceRows_->removeWidget(gone.row);
        gone.row->deleteLater();
    }
    devices_ = std::move(shown);

    const bool noneYet = peers.empty();
    emptyDevices_->setVisible(noneYet);
    deviceRows_->parentWidget()->setVisible(!noneYet);
    pair_->setDefault(noneYet);
    auto font = pair_->font();
    font.setBold(noneYet);
    pair_->setFont(font);
}

void StatusView::removeDevice(const Bytes& keyHash) {
    const auto& peers = host_->trustedDevices();
    const auto peer = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.keyHash == keyHash; });
    if (peer == peers.end()) return;
    // A copy: removing changes the list the peer was found in.
    const auto chosen = *peer;
    host_->remove(chosen);
}

void StatusView::endSession() {
    if (auto* server = host_->server()) server->endSession();
}

}  // namespace amberglade::app
