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
// A peer may send a name of megabytes. The result keeps at most 200 bytes from the start and an
// extension of at most 20 from the end, so a long name is judged by a bounded head and tail: room
// enough for blanks and dots that are trimmed away, and never work in proportion to the name.
constexpr std::size_t mostExaminedBytes = 1024;
constexpr std::size_t examinedTailBytes = 64;

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The name, or its head and tail joined, each cut where a scalar starts.
std::string_view examinedPart(std::string_view name, std::string& joined) {
    if (name.size() <= mostExaminedBytes) return name;
    std::size_t headEnd = mostExaminedBytes - examinedTailBytes;
    while (headEnd > 0 && isContinuationByte(name[headEnd])) --headEnd;
    std::size_t tailStart = name.size() - examinedTailBytes;
    while (tailStart < name.size() && isContinuationByte(name[tailStart])) ++tailStart;
    joined.assign(name.substr(0, headEnd));
    joined.append(name.substr(tailStart));
    return joined;
}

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

bool isWhiteSpaceOrLineBreak(UChar32 c) { return u_charType(c) == U_SPACE_SEPARATOR || isLineBreak(c); }

bool isBlank(std::string_view cluster) {
    for (const std::string_view point : codePoints(cluster)) {
        if (!isWhiteSpaceOrLineBreak(firstScalar(point))) return false;
    }
    return true;
}

bool isSeparator(UChar32 c) { return c == '/' || c == ':' || c == '\\'; }

// C0 and C1 controls (NUL among them) and DEL can rewrite a terminal that lists the folder.
bool isControl(UChar32 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Bidirectional overrides, isolates and marks make a name read otherwise than it is spelled:
// "photo<U+202E>gpj.exe" shows as "photoexe.jpg".
bool isBidiFormat(UChar32 c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isForbidden(UChar32 c) { return isSeparator(c) || isControl(c) || isBidiFormat(c); }

// Scalar by scalar, so a separator that carries a combining mark is replaced and the mark kept;
// a line break goes as a whole character, so CR LF becomes one hyphen.
std::string replaceForbiddenCharacters(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const std::string_view cluster : graphemeClusters(name)) {
        if (isLineBreak(firstScalar(cluster))) {
            out += '-';
            continue;
        }
        for (const std::string_view point : codePoints(cluster)) {
            if (isForbidden(firstScalar(point))) {
                out += '-';
            } else {
                out += point;
            }
        }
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
    std::string joined;
    const std::string replaced = replaceForbiddenCharacters(wellFormed(examinedPart(name, joined)));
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
