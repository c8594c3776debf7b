#include "amberglade/protocol/Message.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

namespace amberglade {
namespace {

constexpr std::size_t mostNameBytes = 200;
constexpr std::size_t mostExtensionBytes = 20;
constexpr std::string_view fallbackName = "File";

// Invalid sequences become U+FFFD, so everything below works on well-formed UTF-8.
std::string wellFormed(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUTF8String(out);
    return out;
}

std::vector<std::string_view> codePoints(std::string_view text) {
    std::vector<std::string_view> points;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        points.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return points;
}

// The user-perceived characters of well-formed UTF-8 text.
std::vector<std::string_view> graphemeClusters(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) iterator->setText(utext, status);
    if (U_FAILURE(status)) {
        // Without break rules, code points still never split a scalar.
        utext_close(utext);
        return codePoints(text);
    }
    std::vector<std::string_view> clusters;
    std::int32_t start = iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
        clusters.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    utext_close(utext);
    return clusters;
}

UChar32 firstScalar(std::string_view cluster) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cluster.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(bytes, i, static_cast<int32_t>(cluster.size()), c);
    return c;
}

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhiteSpaceOrLineBreak(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR || isLineBreak(c); }

bool isBlank(std::string_view cluster) {
    for (const std::string_view point : codePoints(cluster)) {
        if (!isWhiteSpaceOrLineBreak(firstScalar(point))) return false;
    }
    return true;
}

// Separators and NUL are ASCII, so in well-formed UTF-8 each is one byte that is never part of
// another scalar: replacing bytes replaces code points, even inside a cluster with combining marks.
bool isForbiddenByte(char byte) { return byte == '/' || byte == ':' || byte == '\\' || byte == '\0'; }

std::string replaceSeparatorsAndLineBreaks(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const std::string_view cluster : graphemeClusters(name)) {
        if (isLineBreak(firstScalar(cluster))) {
            out += '-';
            continue;
        }
        for (const char byte : cluster) out += isForbiddenByte(byte) ? '-' : byte;
    }
    return out;
}

std::string_view trimBlanks(std::string_view name) {
    const std::vector<std::string_view> clusters = graphemeClusters(name);
    std::size_t first = 0;
    std::size_t last = clusters.size();
    while (first < last && isBlank(clusters[first])) ++first;
    while (last > first && isBlank(clusters[last - 1])) --last;
    if (first == last) return {};
    const char* begin = clusters[first].data();
    const char* end = clusters[last - 1].data() + clusters[last - 1].size();
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// Drops whole characters from the end until the stem takes at most `budget` bytes.
std::string_view cutToBytes(std::string_view stem, std::size_t budget) {
    std::vector<std::string_view> clusters = graphemeClusters(stem);
    std::size_t size = stem.size();
    while (size > budget && !clusters.empty()) {
        size -= clusters.back().size();
        clusters.pop_back();
    }
    return stem.substr(0, size);
}

}  // namespace

std::string FileOffer::safeName(std::string_view name) {
    const std::string replaced = replaceSeparatorsAndLineBreaks(wellFormed(name));
    std::string_view safe = trimBlanks(replaced);
    // Every leading dot byte goes, also one that carries a combining mark, so the name is never
    // hidden and never "." or "..".
    while (!safe.empty() && safe.front() == '.') safe.remove_prefix(1);
    if (safe.empty()) return std::string(fallbackName);
    if (safe.size() <= mostNameBytes) return std::string(safe);

    std::string_view suffix;
    std::string_view stem = safe;
    if (const std::size_t dot = safe.rfind('.'); dot != std::string_view::npos) {
        const std::string_view extension = safe.substr(dot + 1);
        if (!extension.empty() && extension.size() <= mostExtensionBytes) {
            suffix = safe.substr(dot);
            stem = safe.substr(0, dot);
        }
    }
    stem = cutToBytes(stem, mostNameBytes - suffix.size());
    // One character longer than the whole allowance leaves no stem; a suffix alone would be hidden.
    if (stem.empty()) stem = fallbackName;
    return std::string(stem) + std::string(suffix);
}

}  // namespace amberglade
