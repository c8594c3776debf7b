#include "amberglade/protocol/Message.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

namespace amberglade {
namespace {

// The longest UTF-8 sequence. Whether a character ends at the limit shows from the one that
// follows it, so this much past the limit is all a name is read for.
constexpr std::size_t longestSequenceBytes = 4;

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The last place at or before `limit` where a user-perceived character starts; the last place
// where a code point starts when the break rules cannot be loaded.
std::size_t lastCharacterBoundary(const std::string& text, std::size_t limit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) iterator->setText(utext, status);
    std::int32_t boundary = icu::BreakIterator::DONE;
    // `preceding` would first move an offset inside a code point back to its start and so lose a
    // character that ends exactly at the limit; the boundary before the next one past it does not.
    if (U_SUCCESS(status) && iterator->following(static_cast<std::int32_t>(limit)) != icu::BreakIterator::DONE) {
        boundary = iterator->previous();
    }
    utext_close(utext);
    if (boundary != icu::BreakIterator::DONE) return static_cast<std::size_t>(boundary);

    std::size_t start = limit;
    while (start > 0 && isContinuationByte(text[start])) --start;
    return start;
}

}  // namespace

std::string Hello::boundedDeviceName(std::string_view name) {
    // A sequence the prefix cuts short turns into U+FFFD past the limit, where it is cut off again.
    const std::string_view prefix = name.substr(0, mostDeviceNameBytes + longestSequenceBytes);
    std::string text;
    icu::UnicodeString::fromUTF8(icu::StringPiece(prefix.data(), static_cast<int32_t>(prefix.size())))
        .toUTF8String(text);
    if (text.size() <= mostDeviceNameBytes) return text;
    text.resize(lastCharacterBoundary(text, mostDeviceNameBytes));
    return text;
}

}  // namespace amberglade
