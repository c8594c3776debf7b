/*
 * Decodes UTF-8 in one pass: the lead byte gives a sequence's length, each continuation byte adds
 * six bits, and only a result that passes the range checks is kept.
 */
#include "input/Utf8Scalars.h"

#include <array>

namespace amberglade::session {
namespace {

// Bytes in the sequence a lead byte starts; 0 for bytes that start none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

}  // namespace

std::u32string utf8Scalars(std::string_view text) {
    // Both tables are indexed by sequence length; slot 0 stands for bytes that start none.
    constexpr std::array<char32_t, 5> leadMask{0, 0x7F, 0x1F, 0x0F, 0x07};
    constexpr std::array<char32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
    std::u32string scalars;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = sequenceLength(lead);
        // Checked before the loop, so text[i + k] can't run past the end of a sequence cut short.
        bool valid = length != 0 && length <= text.size() - i;
        char32_t scalar = valid ? lead & leadMask[length] : 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            scalar = scalar << 6 | (next & 0x3F);
        }
        // C0 80 decodes to 0, below the two-byte minimum of 0x80, so it is dropped as overlong.
        valid = valid && scalar >= smallest[length] && scalar <= 0x10FFFF && (scalar < 0xD800 || scalar > 0xDFFF);
        if (!valid) {
            ++i;
            continue;
        }
        scalars.push_back(scalar);
        i += length;
    }
    return scalars;
}

}  // namespace amberglade::session
