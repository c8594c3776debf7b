#pragma once

#include <QIcon>

namespace amberglade::share {

// The host application's icon (two displays on an amber square, as its desktop entry shows it),
// drawn here once per process so that the share program needs neither the host nor an SVG
// renderer. GUI thread only, once the application exists.
const QIcon& hostAppIcon();

}  // namespace amberglade::share
