#pragma once

#include "amberglade/core/Bytes.h"
#include "privacy/GammaRamps.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace amberglade::desktop {

// The ramps a lowered curtain must put back, by CRTC id.
using SavedRamps = std::map<std::uint32_t, GammaRamps>;

inline constexpr std::string_view curtainRecordName = "_AMBERGLADE_CURTAIN_RESTORE";

// Little-endian: a version byte, the CRTC count, then per CRTC its id, its ramp size and the red,
// green and blue curves. Absent when the bytes are not such a record.
Bytes encodeCurtainRecord(const SavedRamps& saved);
std::optional<SavedRamps> decodeCurtainRecord(ByteView bytes);

// Puts back the ramps a curtain left zeroed (a host that died, hung or quit with the curtain down),
// then deletes the record. The record is taken under a server grab, so a curtain still running in a
// hung host sees it gone before it sees a ramp come back, and does not zero that ramp again.
// True when a record was found. Any thread that owns `connection`; never throws.
bool restoreCurtainRecord(xcb_connection_t* connection);

}  // namespace amberglade::desktop
