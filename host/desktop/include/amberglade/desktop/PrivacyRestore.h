#pragma once

namespace amberglade::desktop {

// What a host that died with Privacy Mode on had left undone, and is undone now.
struct LeftoverPrivacy {
    bool curtain = false;
    bool inputBlock = false;
};

// Puts back the screens' ramps and this computer's input devices as the restore records on the X
// server at $DISPLAY describe them, and deletes the records. The records live on that X server, so
// only state of that server is ever touched. Opens a short-lived connection of its own; nothing is
// found when no X server can be reached. Any thread; never throws.
LeftoverPrivacy restoreLeftoverPrivacy();

}  // namespace amberglade::desktop
