#pragma once

#include "amberglade/app/PermissionState.h"
#include "amberglade/app/Symbols.h"

#include <QFont>
#include <QString>
#include <QWidget>

class QLabel;

namespace amberglade::app {

// One permission of the setup checklist: a symbol for its state (named for screen readers), its
// title, what it is for, and the buttons that ask for it. A granted permission shows only its
// symbol and title; one still undetermined adds its explanation; only a refused one offers its
// buttons. Starts as `checking`. GUI thread only.
class PermissionRow final : public QWidget {
    Q_OBJECT
public:
    // `title` and `detail` are shown as plain text. The row takes `actions` (the buttons, built by
    // the checklist) as its child.
    PermissionRow(const QString& title, const QString& detail, QWidget* actions, QWidget* parent = nullptr);

    // Changes the symbol, the detail and the buttons' visibility in place. A refused permission
    // shows `whyDenied`, when there is one, in place of its detail.
    void setState(PermissionState state, const QString& whyDenied = {});
    PermissionState state() const { return state_; }

    // The caption style of the detail and the small size of the buttons: `font`, smaller.
    static QFont smaller(QFont font);

private:
    void showState();
    void showSymbol(Symbol symbol, const QColor& color, const QString& accessibleName);

    QString detail_;
    PermissionState state_ = PermissionState::checking;
    QString whyDenied_;
    QLabel* symbol_;
    QLabel* detailText_;
    QWidget* actions_;
};

}  // namespace amberglade::app
