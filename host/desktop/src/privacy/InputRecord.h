#pragma once

#include "amberglade/core/Bytes.h"
#include "privacy/InputDevices.h"

#include <xcb/xcb.h>

#include <optional>
#include <span>
#include <vector>

namespace amberglade::desktop {

// The local input block's restore record: the devices it turned off with their attachments, kept on the X server (see
// RestoreRecords.h) so that a host that dies with the block active cannot leave this computer without a keyboard and
// mouse. Any thread that owns `connection`; nothing here throws.

// Replaces the record and confirms it; only then may the devices be turned off.
bool writeInputRecord(xcb_connection_t* connection, std::span<const BlockedDevice> devices);

// The devices in the record; empty when there is none.
std::vector<BlockedDevice> readInputRecord(xcb_connection_t* connection);

void deleteInputRecord(xcb_connection_t* connection);

// Whether the server holds a record at all; one of no devices counts.
bool hasInputRecord(xcb_connection_t* connection);

// Gives back the devices a local input block left disabled: takes the record, then re-enables each recorded device and
// re-attaches it to the master it had. Used after a host that died or hung with the block active (by the guard and at
// the next start). The record is taken under a server grab, so a block still running in a hung host sees it gone
// before it sees a device come back, and does not turn that device off again. True when a record was found.
bool restoreInputRecord(xcb_connection_t* connection);

// The record's bytes: a version byte, then per device its id and master, little-endian 16 bits each.
Bytes encodeInputRecord(std::span<const BlockedDevice> devices);
// Absent when the bytes are not a record of this version.
std::optional<std::vector<BlockedDevice>> decodeInputRecord(ByteView bytes);

}  // namespace amberglade::desktop
