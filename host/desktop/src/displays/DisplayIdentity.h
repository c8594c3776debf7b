#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/Uuid.h"

#include <optional>
#include <string>
#include <string_view>

namespace amberglade::desktop {

// The product name a monitor reports in its EDID (the 0xFC descriptor); absent when it gives none.
std::optional<std::string> edidMonitorName(ByteView edid);

// A UUID that stays the same for the same monitor across runs and reconnections: name-based
// (version 5) over the EDID when the monitor has one, else over the monitor's name. Absent with neither.
std::optional<Uuid> displayUuid(ByteView edid, std::string_view monitorName);

}  // namespace amberglade::desktop
