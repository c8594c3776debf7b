/*
 * Fills messages by taking their fields off one shared ByteReader, so the order of the calls is
 * the wire layout and has to mirror the matching `write` in PayloadEncoding.h. The static type of
 * the message picks the overload, and messages with the same fields share one template.
 */
#pragma once

#include "ByteReader.h"
#include "amberglade/protocol/Message.h"

// The payload layout of every message, read and checked field by field. Each `read` fills a
// default-constructed message; trailing bytes are the caller's check.
namespace amberglade::payload {

StreamKind readStreamKind(ByteReader& r);
MouseButton readMouseButton(ByteReader& r);
KeyModifiers readModifiers(ByteReader& r);

void read(ByteReader& r, Hello& m);
void read(ByteReader& r, HelloAck& m);
void read(ByteReader& r, ErrorMessage& m);
void read(ByteReader& r, PairRequest& m);
void read(ByteReader& r, PairResult& m);
void read(ByteReader& r, Goodbye& m);
void read(ByteReader& r, DisplayList& m);
void read(ByteReader& r, CursorImage& m);
void read(ByteReader& r, Quality& m);
void read(ByteReader& r, ClipboardContent& m);
void read(ByteReader& r, WakeInfo& m);
void read(ByteReader& r, StreamConfiguration& m);
void read(ByteReader& r, VideoFrame& m);
void read(ByteReader& r, FrameAck& m);
void read(ByteReader& r, AudioConfiguration& m);
void read(ByteReader& r, AudioFrame& m);
void read(ByteReader& r, StreamReport& m);
void read(ByteReader& r, Ping& m);
void read(ByteReader& r, Pong& m);
void read(ByteReader& r, FileOffer& m);
void read(ByteReader& r, FileChunk& m);
void read(ByteReader& r, FrameRate& m);
void read(ByteReader& r, Scroll& m);
void read(ByteReader& r, TextInput& m);

// `Type` only tells apart messages with the same fields. It is not read from the payload, so the
// caller must know the message type before calling.
template <MessageType Type>
void read(ByteReader& r, DisplayIdMessage<Type>& m) {
    m.displayID = r.u32();
}

template <MessageType Type>
void read(ByteReader& r, EnabledMessage<Type>& m) {
    m.enabled = r.boolean();
}

template <MessageType Type>
void read(ByteReader& r, TransferIdMessage<Type>& m) {
    m.transferID = r.u32();
}

template <MessageType Type>
void read(ByteReader& r, PointMessage<Type>& m) {
    m.point = r.point();
}

template <MessageType Type>
void read(ByteReader& r, ButtonMessage<Type>& m) {
    // Separate statements fix the order: the point first, then the button, as `write` emits them.
    m.point = r.point();
    m.button = readMouseButton(r);
}

template <MessageType Type>
void read(ByteReader& r, KeyMessage<Type>& m) {
    // The key code is taken as it arrives, with no range check at this point.
    m.key = KeyCode(r.u16());
    m.modifiers = readModifiers(r);
}

}  // namespace amberglade::payload
