/*
 * Emits the fields of each message in a fixed order through any `W` that offers the primitive
 * calls, so measuring and writing follow one layout. Lists go as a count and then that many
 * entries; an optional value goes behind a flag, as an empty text, or as a last field left out.
 * Fields carry no tags, so a change of order or width here needs the same change in the `read`
 * overloads.
 */
#pragma once

#include "amberglade/protocol/Message.h"

#include <algorithm>
#include <cstddef>
#include <limits>

// The payload layout of every message, written through a ByteWriter or measured through a
// SizeCounter. Lists longer than their wire count can express are cut to what the count says.
namespace amberglade::payload {

// Shared by the point and button messages, so both put the display before x and y;
// `ByteReader::point` has to take them in that order.
template <class W>
void writePoint(W& w, const DisplayPoint& point) {
    w.u32(point.displayID);
    w.f64(point.x);
    w.f64(point.y);
}

template <class W>
void write(W& w, const Hello& m) {
    w.u16(m.protocolVersion);
    w.text(m.deviceName);
}

template <class W>
void write(W& w, const HelloAck& m) {
    w.u16(m.protocolVersion);
    // The host ID travels in its text form, unlike a display's uuid, which goes as raw bytes.
    w.text(m.hostID.string());
    w.text(m.hostName);
}

template <class W>
void write(W& w, const ErrorMessage& m) {
    w.u16(m.code.rawValue);
    w.text(m.detail);
    // Written even when there is no range, so a reader knows whether two bounds follow.
    w.boolean(m.supportedVersions.has_value());
    if (m.supportedVersions) {
        w.u16(m.supportedVersions->lowerBound);
        w.u16(m.supportedVersions->upperBound);
    }
}

template <class W>
void write(W& w, const PairRequest& m) {
    w.bytes(m.proof);
}

template <class W>
void write(W& w, const PairResult& m) {
    w.boolean(m.accepted);
    w.bytes(m.proof);
}

template <class W>
void write(W&, const Goodbye&) {}

template <class W>
void write(W& w, const DisplayList& m) {
    // The capped count drives both the prefix and the loop, so they agree: 70,000 displays go out
    // as 65,535 and the rest are dropped. A bare cast would announce 4,464 and still write all of
    // them.
    const std::size_t count = std::min<std::size_t>(m.displays.size(), std::numeric_limits<std::uint16_t>::max());
    w.u16(static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const DisplayInfo& display = m.displays[i];
        w.u32(display.id);
        w.text(display.name);
        w.f64(display.frame.x);
        w.f64(display.frame.y);
        w.f64(display.frame.width);
        w.f64(display.frame.height);
        w.u32(display.pixelWidth);
        w.u32(display.pixelHeight);
        w.boolean(display.isMain);
        w.boolean(display.uuid.has_value());
        if (display.uuid) w.bytes(display.uuid->bytes());
    }
}

template <class W, MessageType Type>
void write(W& w, const DisplayIdMessage<Type>& m) {
    w.u32(m.displayID);
}

template <class W, MessageType Type>
void write(W& w, const EnabledMessage<Type>& m) {
    w.boolean(m.enabled);
}

template <class W, MessageType Type>
void write(W& w, const TransferIdMessage<Type>& m) {
    w.u32(m.transferID);
}

template <class W, MessageType Type>
void write(W& w, const PointMessage<Type>& m) {
    writePoint(w, m.point);
}

template <class W, MessageType Type>
void write(W& w, const ButtonMessage<Type>& m) {
    writePoint(w, m.point);
    w.u8(rawValue(m.button));
}

template <class W, MessageType Type>
void write(W& w, const KeyMessage<Type>& m) {
    w.u16(m.key.rawValue());
    w.u8(m.modifiers.rawValue());
}

template <class W>
void write(W& w, const CursorImage& m) {
    w.u32(m.id);
    w.f64(m.width);
    w.f64(m.height);
    w.f64(m.hotspotX);
    w.f64(m.hotspotY);
    w.bytes(m.png);
    w.boolean(m.isText);
}

template <class W>
void write(W& w, const Quality& m) {
    w.u8(rawValue(m.mode));
}

template <class W>
void write(W& w, const ClipboardContent& m) {
    w.text(m.text);
    w.boolean(m.pastes);
    // No flag precedes `rtf`: when it is absent the payload simply ends after `pastes`. It has to
    // stay the last field, since a reader can notice it only by the bytes that are left.
    if (m.rtf) w.bytes(*m.rtf);
}

template <class W>
void write(W& w, const WakeInfo& m) {
    // The count is one byte here, so 300 targets go out as 255, where a bare cast would say 44.
    const std::size_t count = std::min<std::size_t>(m.targets.size(), std::numeric_limits<std::uint8_t>::max());
    w.u8(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const WakeTarget& target = m.targets[i];
        w.bytes(target.hardwareAddress);
        w.text(target.address);
        // An absent broadcast is written as an empty text, so the two look the same on the wire.
        w.text(target.broadcast.value_or(std::string()));
    }
}

template <class W>
void write(W& w, const StreamConfiguration& m) {
    w.u32(m.displayID);
    w.u8(rawValue(m.kind));
    w.u8(m.codec.rawValue);
    w.u32(m.width);
    w.u32(m.height);
    const std::size_t count = std::min<std::size_t>(m.parameterSets.size(), std::numeric_limits<std::uint8_t>::max());
    w.u8(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) w.bytes(m.parameterSets[i]);
}

template <class W>
void write(W& w, const VideoFrame& m) {
    w.u32(m.displayID);
    w.u8(rawValue(m.kind));
    w.u64(m.sequence);
    w.u64(m.captureTime);
    w.boolean(m.isKeyframe);
    w.bytes(m.data);
}

template <class W>
void write(W& w, const FrameAck& m) {
    w.u64(m.sequence);
}

template <class W>
void write(W& w, const AudioConfiguration& m) {
    w.u8(m.codec.rawValue);
    w.u32(m.sampleRate);
    w.u8(m.channels);
    w.u32(m.framesPerPacket);
    w.bytes(m.cookie);
}

template <class W>
void write(W& w, const AudioFrame& m) {
    w.u64(m.sequence);
    w.u64(m.captureTime);
    w.bytes(m.data);
}

template <class W>
void write(W& w, const StreamReport& m) {
    w.u16(m.framesSent);
    w.u16(m.droppedForNetwork);
    w.u16(m.droppedWhileEncoding);
    w.u32(m.bitRate);
}

template <class W>
void write(W& w, const Ping& m) {
    w.u32(m.id);
    w.u64(m.sentAt);
}

template <class W>
void write(W& w, const Pong& m) {
    w.u32(m.id);
    // Three times of equal width in a row: swapping two would still decode, but with the wrong
    // meaning.
    w.u64(m.pingSentAt);
    w.u64(m.receivedAt);
    w.u64(m.sentAt);
}

template <class W>
void write(W& w, const FileOffer& m) {
    w.u32(m.transferID);
    // The cap is the message's own limit, not that of the count's type; the cast below keeps the
    // value only while `mostItems` is at most 65,535.
    const std::size_t count = std::min(m.items.size(), FileOffer::mostItems);
    w.u16(static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        w.text(m.items[i].name);
        w.u64(m.items[i].size);
    }
}

template <class W>
void write(W& w, const FileChunk& m) {
    w.u32(m.transferID);
    // As wide as the item count of the offer; the offset is 64-bit like an item's size, so
    // positions past 4 GiB fit.
    w.u16(m.index);
    w.u64(m.offset);
    w.bytes(m.data);
}

template <class W>
void write(W& w, const FrameRate& m) {
    w.u16(m.maximum);
}

template <class W>
void write(W& w, const Scroll& m) {
    w.f64(m.deltaX);
    w.f64(m.deltaY);
    w.u8(rawValue(m.phase));
}

template <class W>
void write(W& w, const TextInput& m) {
    w.text(m.text);
}

}  // namespace amberglade::payload
