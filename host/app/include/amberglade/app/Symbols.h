#pragma once

#include <QColor>
#include <QIcon>

namespace amberglade::app {

// The small pictures of the tray, the panel and the windows, drawn by the host itself.
enum class Symbol {
    twoDisplays,        // the host
    displayWithPerson,  // the host while a device is viewing it
    checkmarkCircle,    // allowed, paired
    arrowCircle,        // allowed, needs a reopen
    exclamationCircle,  // not allowed
    dottedCircle,       // still checking
    globe,              // from away
    tablet,
    phone,
    minusCircle,  // remove
};

// `symbol` in `color` on a transparent square, sharp at any size. GUI thread only.
QIcon symbolIcon(Symbol symbol, const QColor& color);

}  // namespace amberglade::app
