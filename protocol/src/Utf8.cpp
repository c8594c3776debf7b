#include "Utf8.h"

#include <cstdint>
#include <cstring>

namespace amberglade {
namespace {

bool isContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

bool inRange(std::uint8_t byte, std::uint8_t low, std::uint8_t high) { return byte >= low && byte <= high; }

// The length of the well-formed sequence starting at `p`, or 0. The allowed second bytes follow
// the table of well-formed sequences in the Unicode standard (chapter 3, table 3-7).
std::size_t sequenceLength(const std::uint8_t* p, std::size_t left) {
    const std::uint8_t lead = p[0];
    std::size_t length;
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
    if (inRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        secondLow = 0xA0;  // below is overlong
    } else if (lead == 0xED) {
        length = 3;
        secondHigh = 0x9F;  // above are the surrogates
    } else if (inRange(lead, 0xE1, 0xEF)) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        secondLow = 0x90;  // below is overlong
    } else if (inRange(lead, 0xF1, 0xF3)) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        secondHigh = 0x8F;  // above is beyond U+10FFFF
    } else {
        return 0;
    }
    if (left < length || !inRange(p[1], secondLow, secondHigh)) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(p[i])) return 0;
    }
    return length;
}

}  // namespace

bool isValidUtf8(ByteView bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // Text is mostly ASCII: step over it a word at a time.
        if (left >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080'8080'8080'8080ULL) == 0) {
                p += 8;
                left -= 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            --left;
            continue;
        }
        const std::size_t length = sequenceLength(p, left);
        if (length == 0) return false;
        p += length;
        left -= length;
    }
    return true;
}

}  // namespace amberglade
