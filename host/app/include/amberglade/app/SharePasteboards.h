#pragma once

namespace amberglade::app {

// The names the host and the share program meet under. The share program defines the same values
// on its side; the two programs share no code, so a change here must be made there too.
namespace SharePasteboards {
// The board the share program leaves its request on.
inline constexpr const char* request = "com.brel.amberglade.host.share.request";
// The board the host answers on.
inline constexpr const char* reply = "com.brel.amberglade.host.share.reply";
// The type of the request's first item, whose value is the request id.
inline constexpr const char* requestIDType = "com.brel.amberglade.host.share.request-id";
// The type of each shared file's item, whose value is the file's file:// URL.
inline constexpr const char* fileURLType = "text/uri-list";
// The type of the host's three-line reply.
inline constexpr const char* replyType = "text/plain;charset=utf-8";
}  // namespace SharePasteboards

}  // namespace amberglade::app
