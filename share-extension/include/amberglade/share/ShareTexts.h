#pragma once

#include "amberglade/share/ShareModel.h"

#include <QCoreApplication>
#include <QString>

namespace amberglade::share {

// The sheet's texts for a share, translated through tr() with the English texts as keys. Any
// thread, once the application exists.
class ShareTexts {
    Q_DECLARE_TR_FUNCTIONS(ShareTexts)
public:
    // "Send Report.pdf to your iPhone or iPad", "Sent to Kitchen iPad", "Nothing to send", ...
    static QString title(const SharePhase& phase, const QList<QUrl>& files);
    static QString detail(const SharePhase& phase);
    // One file's name as it stands, or the number of files: "3 items" (also "0 items").
    static QString items(const QList<QUrl>& files);
};

}  // namespace amberglade::share
