#pragma once

#include "amberglade/core/Bytes.h"

#include <xcb/xcb.h>

#include <optional>
#include <string_view>

namespace amberglade::desktop {

// What Privacy Mode must undo is kept as a property of the first screen's root window, so that it
// lives exactly as long as the X server whose state it describes and never reaches another one.
// `name` is the property's atom name; one property per kind of state, so kinds never overwrite
// each other. Any thread that owns `connection`; nothing here throws.

// Replaces the record and reads it back in a round trip; true only once the server holds exactly
// `bytes`, so a caller may change the state the record undoes.
bool writeRecord(xcb_connection_t* connection, std::string_view name, ByteView bytes);

// The record's bytes; absent when there is none or the server could not be asked.
std::optional<Bytes> readRecord(xcb_connection_t* connection, std::string_view name);

// Removes the record and waits until the server has done so.
void deleteRecord(xcb_connection_t* connection, std::string_view name);

}  // namespace amberglade::desktop
