#include "amberglade/desktop/PrivacyRestore.h"

#include "privacy/CurtainRecord.h"
#include "privacy/InputRecord.h"

#include <xcb/xcb.h>

#include <memory>

namespace amberglade::desktop {

LeftoverPrivacy restoreLeftoverPrivacy() {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, nullptr),
                                                                            &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0) return {};
    LeftoverPrivacy leftover;
    leftover.curtain = restoreCurtainRecord(connection.get());
    leftover.inputBlock = restoreInputRecord(connection.get());
    return leftover;
}

}  // namespace amberglade::desktop
