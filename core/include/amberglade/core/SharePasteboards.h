#pragma once

namespace amberglade {

// The names the host and the share program meet under on named boards (NamedBoard.h). Both programs
// include this one header, so the two ends cannot drift apart.
namespace SharePasteboards {
// The board the share program leaves its request on.
inline constexpr const char* request = "com.brel.amberglade.host.share.request";
// The board the host answers on.
inline constexpr const char* reply = "com.brel.amberglade.host.share.reply";
// The type of the request's first item, whose value is the request id.
inline constexpr const char* requestIDType = "com.brel.amberglade.host.share.request-id";
// The type of each shared file's item, whose value is the file's file:// URL.
inline constexpr const char* fileURLType = "text/uri-list";
// The type of the host's reply, one field a line: the request id, then "sent", "none" or "failed",
// then the Viewer's name or the reason; after "sent", a fourth line when the host left items of a
// shared folder out, saying which.
inline constexpr const char* replyType = "text/plain;charset=utf-8";
}  // namespace SharePasteboards

}  // namespace amberglade
