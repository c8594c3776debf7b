#pragma once

namespace amberglade::app {

// What the host may do on this desktop, as the setup checklist shows it. `needsRestart`: allowed
// now, but only a new process of the host can use it.
enum class PermissionState { checking, granted, needsRestart, denied };

}  // namespace amberglade::app
