/*
 * Splits an absolute URL into scheme, host and raw query, decodes the query's items, and
 * percent-encodes text for use in a URL. split() checks the whole text before cutting it, and the
 * later steps rely on that check. Decoding happens only after cutting at the delimiters, so an
 * encoded "&" or "=" stays part of its name or value.
 */
#include "trust/UrlComponents.h"

#include <cctype>
#include <string_view>

namespace amberglade::identity {
namespace {

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a hex digit, in either case: "f" and "F" both give 15.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// isalnum depends on the locale and may accept bytes above 0x7F, so both callers test for ASCII
// first.
bool isUnreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// Characters a URL may hold as they are (RFC 3986); anything else must come percent-encoded.
bool isUrlCharacter(char c) {
    static constexpr std::string_view reserved = ":/?#[]@!$&'()*+,;=";
    return (static_cast<unsigned char>(c) < 0x80 && isUnreserved(c)) || reserved.find(c) != std::string_view::npos;
}

bool isWellFormed(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%') {
            // The length test must come first, or a "%" near the end would read past the text;
            // "%4" as the last two characters is refused here.
            if (i + 2 >= url.size() || !isHexDigit(url[i + 1]) || !isHexDigit(url[i + 2])) return false;
            i += 2;
        } else if (!isUrlCharacter(url[i])) {
            return false;
        }
    }
    return true;
}

// Accepts strict UTF-8 only. The lead byte gives the sequence length and the top bits of the code
// point, and the bytes after it supply the rest. Empty text is valid.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t point;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, point = lead & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the text, which also keeps the loop below
        // within bounds.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each following byte adds six bits: for E2 82 AC the value grows from 0x2 to 0x82 to
            // 0x20AC, the euro sign.
            point = (point << 6) | (next & 0x3F);
        }
        // Indexed by sequence length, this holds the smallest code point that needs that many
        // bytes. C0 80 decodes to 0, below 0x80, and is refused as overlong. Surrogates and values
        // past 0x10FFFF are not valid UTF-8 either.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Only called on well-formed text, whose "%" always has two hex digits after it.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // "%C3" gives 12 * 16 + 3 = 195. One character can span several escapes, so UTF-8 is
            // checked on the finished string, not here.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

bool isScheme(std::string_view scheme) {
    if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return false;
    for (char c : scheme) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// An empty port passes, so an authority may end in a bare ":".
bool isPort(std::string_view port) {
    for (char c : port) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

// The host of an authority "[user@]host[:port]"; nothing when the authority is malformed.
std::optional<std::string> hostOf(std::string_view authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view rest;
    // An IPv6 literal contains colons itself, so the brackets are matched before a port is looked
    // for: "[::1]:80" gives the host "[::1]", brackets kept, and the rest ":80".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        rest = authority.substr(colon);
    }
    if (!rest.empty() && !isPort(rest.substr(1))) return std::nullopt;
    return percentDecoded(host);
}

}  // namespace

std::optional<UrlComponents> UrlComponents::split(std::string_view url) {
    if (!isWellFormed(url)) return std::nullopt;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || !isScheme(url.substr(0, colon))) return std::nullopt;

    UrlComponents components;
    components.scheme = std::string(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    // The fragment is cut first because it may contain a "?": "a:b#c?d" has no query. The query
    // goes next because it may contain a "/", which must not be taken for the end of the
    // authority.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        components.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto host = hostOf(rest.substr(0, rest.find('/')));
        if (!host) return std::nullopt;
        components.host = *host;
    }
    return components;
}

// Relies on the query being well-formed, as split() leaves it; a stray "%" at the end would be
// read past.
std::vector<std::pair<std::string, std::optional<std::string>>> UrlComponents::queryItems() const {
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    if (!query) return items;
    std::string_view rest = *query;
    // The body runs before the test for another "&", so an empty query gives one item with an
    // empty name, and "a=1&" gives two items.
    for (;;) {
        const auto ampersand = rest.find('&');
        const std::string_view item = rest.substr(0, ampersand);
        const auto equals = item.find('=');
        auto name = percentDecoded(item.substr(0, equals));
        std::optional<std::string> value;
        // Only the first "=" separates: "a=b=c" has the value "b=c". A bare "a=" has an empty
        // value, which differs from no value.
        if (equals != std::string_view::npos) value = percentDecoded(item.substr(equals + 1));
        items.emplace_back(name.value_or(std::string()), name ? std::move(value) : std::nullopt);
        if (ampersand == std::string_view::npos) break;
        rest.remove_prefix(ampersand + 1);
    }
    return items;
}

std::string percentEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x80 && isUnreserved(c)) {
            out += c;
        } else {
            // The cast matters because a plain char can be negative and would then give a wrong
            // index into the digits. A space, 0x20, becomes "%20".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace amberglade::identity
