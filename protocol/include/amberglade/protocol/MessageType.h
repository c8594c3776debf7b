/*
 * Gives messages their tag bytes and converts between a tag and its enum value. A received byte
 * has to go through messageTypeFromRaw, which turns away the bytes in the gaps. The list of types
 * is built at compile time by passing the byte values 0 to 255 through that same function, so the
 * two cannot disagree.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace amberglade {

// A message's one-byte tag on the wire. Unlisted bytes name no message.
enum class MessageType : std::uint8_t {
    hello = 1,
    helloAck = 2,
    error = 3,
    pairRequest = 5,
    pairResult = 6,
    goodbye = 7,
    displayList = 10,
    selectDisplay = 11,
    thumbnails = 12,
    cursorImage = 13,
    cursorPosition = 14,
    quality = 15,
    audio = 16,
    clipboard = 17,
    wakeInfo = 18,
    lockWhenDone = 19,
    streamConfiguration = 20,
    videoFrame = 21,
    requestKeyframe = 22,
    frameAck = 23,
    audioConfiguration = 24,
    audioFrame = 25,
    streamReport = 26,
    privacy = 27,
    fullColor = 28,
    muteMac = 29,
    ping = 30,
    pong = 31,
    fileOffer = 32,
    fileAccept = 33,
    fileChunk = 34,
    fileCancel = 35,
    fileReceived = 36,
    frameRate = 37,
    mouseMove = 40,
    mouseDown = 41,
    mouseUp = 42,
    scroll = 43,
    keyDown = 44,
    keyUp = 45,
    textInput = 46,
    shortcut = 47,
};

constexpr std::uint8_t rawValue(MessageType type) { return static_cast<std::uint8_t>(type); }

// The gaps are kept by hand and must match the enum, since the cast itself accepts any byte. For
// example 37 gives frameRate, while 38 gives nullopt.
constexpr std::optional<MessageType> messageTypeFromRaw(std::uint8_t raw) {
    const bool unassigned = raw == 0 || raw == 4 || raw == 8 || raw == 9 || raw == 38 || raw == 39 || raw >= 48;
    if (unassigned) return std::nullopt;
    return static_cast<MessageType>(raw);
}

// Every message type, in raw-value order.
inline constexpr std::array<MessageType, 42> allMessageTypes = [] {
    // The bytes 0 to 47 less six gaps make 42; a new type changes this size too.
    std::array<MessageType, 42> types{};
    std::size_t count = 0;
    for (int raw = 0; raw < 256; ++raw) {
        if (const auto type = messageTypeFromRaw(static_cast<std::uint8_t>(raw))) types[count++] = *type;
    }
    return types;
}();

}  // namespace amberglade
