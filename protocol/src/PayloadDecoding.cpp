/*
 * Fills message structures from a payload, field by field in wire order. The codec's decodeAs
 * picks the overload by message type, passes a fresh message and afterwards checks that no bytes
 * are left. Fields carry no tags, so their order and widths are the format itself and must match
 * the writing side. A failed check throws out of the half-filled message, which decodeAs then
 * discards.
 */
#include "PayloadDecoding.h"

#include <algorithm>

namespace amberglade::payload {
namespace {

// The fewest bytes one element of a list can take, to bound what a peer's count makes us reserve.
constexpr std::size_t smallestDisplay = 4 + 4 + 4 * 8 + 4 + 4 + 1 + 1;
// Three length prefixes with nothing behind them. This is only a lower bound for reserving; the
// address size is checked when the target is read.
constexpr std::size_t smallestWakeTarget = 4 + 4 + 4;
constexpr std::size_t smallestParameterSet = 4;
constexpr std::size_t smallestOfferItem = 4 + 8;
constexpr std::size_t hardwareAddressSize = 6;
// Admits the five low bits; 0x20 and above is refused.
constexpr std::uint8_t highestModifiers = 0x1F;

// The count is only a claim until the elements are read. A display list announcing 65535 entries
// with 100 bytes left reserves room for 2, as a display takes at least 50, and the loop then
// throws when the payload runs out.
template <class T>
void reserveFor(std::vector<T>& list, std::size_t count, const ByteReader& r, std::size_t smallest) {
    list.reserve(std::min(count, r.mostElements(smallest)));
}

}  // namespace

StreamKind readStreamKind(ByteReader& r) {
    const auto kind = streamKindFromRaw(r.u8());
    if (!kind) throw MessageError::invalidValue();
    return *kind;
}

MouseButton readMouseButton(ByteReader& r) {
    const auto button = mouseButtonFromRaw(r.u8());
    if (!button) throw MessageError::invalidValue();
    return *button;
}

KeyModifiers readModifiers(ByteReader& r) {
    const std::uint8_t raw = r.u8();
    if (raw > highestModifiers) throw MessageError::invalidValue();
    return KeyModifiers(raw);
}

void read(ByteReader& r, Hello& m) {
    m.protocolVersion = r.u16();
    m.deviceName = r.text();
}

void read(ByteReader& r, HelloAck& m) {
    m.protocolVersion = r.u16();
    // The identifier travels as text, so valid UTF-8 that does not parse as a UUID is still
    // refused.
    const auto hostID = Uuid::parse(r.text());
    if (!hostID) throw MessageError::invalidValue();
    m.hostID = *hostID;
    m.hostName = r.text();
}

void read(ByteReader& r, ErrorMessage& m) {
    m.code = ErrorMessage::Code{r.u16()};
    m.detail = r.text();
    // One byte says whether a version range follows; without it supportedVersions is left
    // untouched.
    if (r.boolean()) {
        VersionRange versions;
        versions.lowerBound = r.u16();
        versions.upperBound = r.u16();
        // Equal bounds are fine and mean a single version; reversed bounds would contain none.
        if (versions.upperBound < versions.lowerBound) throw MessageError::invalidValue();
        m.supportedVersions = versions;
    }
}

void read(ByteReader& r, PairRequest& m) { m.proof = r.bytes(); }

void read(ByteReader& r, PairResult& m) {
    m.accepted = r.boolean();
    m.proof = r.bytes();
}

// Reads nothing, so the codec's check for leftover bytes refuses a goodbye with any payload.
void read(ByteReader&, Goodbye&) {}

void read(ByteReader& r, DisplayList& m) {
    const std::uint16_t count = r.u16();
    reserveFor(m.displays, count, r, smallestDisplay);
    for (std::uint16_t i = 0; i < count; ++i) {
        // The reference holds for this pass only, as the next emplace_back may move the elements.
        DisplayInfo& display = m.displays.emplace_back();
        display.id = r.u32();
        display.name = r.text();
        // The frame is read with f64, unlike the finite fields of other messages, so code using it
        // has to expect NaN and infinities.
        display.frame.x = r.f64();
        display.frame.y = r.f64();
        display.frame.width = r.f64();
        display.frame.height = r.f64();
        display.pixelWidth = r.u32();
        display.pixelHeight = r.u32();
        display.isMain = r.boolean();
        if (r.boolean()) {
            const Bytes uuid = r.bytes();
            // The length comes from the peer and must be checked before the copy, which would
            // otherwise write past raw or leave part of it unset.
            if (uuid.size() != Uuid::Bytes16{}.size()) throw MessageError::invalidValue();
            Uuid::Bytes16 raw;
            std::copy(uuid.begin(), uuid.end(), raw.begin());
            display.uuid = Uuid(raw);
        }
    }
}

void read(ByteReader& r, CursorImage& m) {
    m.id = r.u32();
    m.width = r.finiteF64();
    m.height = r.finiteF64();
    m.hotspotX = r.finiteF64();
    m.hotspotY = r.finiteF64();
    m.png = r.bytes();
    m.isText = r.boolean();
}

void read(ByteReader& r, Quality& m) {
    const auto mode = qualityModeFromRaw(r.u8());
    if (!mode) throw MessageError::invalidValue();
    m.mode = *mode;
}

void read(ByteReader& r, ClipboardContent& m) {
    m.text = r.text();
    m.pastes = r.boolean();
    // RTF has no presence flag: bytes remaining after pastes mean it is there. It therefore has to
    // stay the last field, and a field with a count of 0 gives RTF that is present but empty.
    if (!r.atEnd()) m.rtf = r.bytes();
}

void read(ByteReader& r, WakeInfo& m) {
    const std::uint8_t count = r.u8();
    reserveFor(m.targets, count, r, smallestWakeTarget);
    for (std::uint8_t i = 0; i < count; ++i) {
        WakeTarget& target = m.targets.emplace_back();
        target.hardwareAddress = r.bytes();
        if (target.hardwareAddress.size() != hardwareAddressSize) throw MessageError::invalidValue();
        target.address = r.text();
        std::string broadcast = r.text();
        // An empty string on the wire stands for no broadcast address, so the optional is never
        // set to an empty one.
        if (!broadcast.empty()) target.broadcast = std::move(broadcast);
    }
}

void read(ByteReader& r, StreamConfiguration& m) {
    m.displayID = r.u32();
    m.kind = readStreamKind(r);
    // The codec byte is wrapped without a range check here, whereas an unknown stream kind just
    // above is refused.
    m.codec = StreamConfiguration::Codec{r.u8()};
    m.width = r.u32();
    m.height = r.u32();
    const std::uint8_t count = r.u8();
    reserveFor(m.parameterSets, count, r, smallestParameterSet);
    for (std::uint8_t i = 0; i < count; ++i) m.parameterSets.push_back(r.bytes());
}

void read(ByteReader& r, VideoFrame& m) {
    m.displayID = r.u32();
    m.kind = readStreamKind(r);
    m.sequence = r.u64();
    m.captureTime = r.u64();
    m.isKeyframe = r.boolean();
    m.data = r.bytes();
}

void read(ByteReader& r, FrameAck& m) { m.sequence = r.u64(); }

void read(ByteReader& r, AudioConfiguration& m) {
    m.codec = AudioConfiguration::Codec{r.u8()};
    m.sampleRate = r.u32();
    m.channels = r.u8();
    m.framesPerPacket = r.u32();
    m.cookie = r.bytes();
}

void read(ByteReader& r, AudioFrame& m) {
    m.sequence = r.u64();
    m.captureTime = r.u64();
    m.data = r.bytes();
}

void read(ByteReader& r, StreamReport& m) {
    m.framesSent = r.u16();
    m.droppedForNetwork = r.u16();
    m.droppedWhileEncoding = r.u16();
    m.bitRate = r.u32();
}

void read(ByteReader& r, Ping& m) {
    m.id = r.u32();
    m.sentAt = r.u64();
}

// ClockSync computes round trip and offset from these times. Swapping two of them would still
// decode, as all are plain 64-bit values, but would skew the results.
void read(ByteReader& r, Pong& m) {
    m.id = r.u32();
    m.pingSentAt = r.u64();
    m.receivedAt = r.u64();
    m.sentAt = r.u64();
}

void read(ByteReader& r, FileOffer& m) {
    m.transferID = r.u32();
    const std::uint16_t count = r.u16();
    // An offer over the limit is refused whole, before anything is reserved, rather than cut to
    // size.
    if (count > FileOffer::mostItems) throw MessageError::invalidValue();
    reserveFor(m.items, count, r, smallestOfferItem);
    for (std::uint16_t i = 0; i < count; ++i) {
        FileOffer::Item& item = m.items.emplace_back();
        item.name = r.text();
        item.size = r.u64();
    }
}

void read(ByteReader& r, FileChunk& m) {
    m.transferID = r.u32();
    m.index = r.u16();
    m.offset = r.u64();
    // A chunk may be shorter than FileChunk::size, even empty, but not longer. Index and offset
    // are not compared with the offer here, since the reader sees only this payload.
    m.data = r.bytes(FileChunk::size);
}

void read(ByteReader& r, FrameRate& m) { m.maximum = r.u16(); }

void read(ByteReader& r, Scroll& m) {
    // A NaN or infinite delta is refused, so scrolling code receives finite distances; negative
    // ones pass.
    m.deltaX = r.finiteF64();
    m.deltaY = r.finiteF64();
    const auto phase = scrollPhaseFromRaw(r.u8());
    if (!phase) throw MessageError::invalidValue();
    m.phase = *phase;
}

void read(ByteReader& r, TextInput& m) { m.text = r.text(); }

}  // namespace amberglade::payload
