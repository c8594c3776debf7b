/*
 * Splits a service URL into scheme, host, port and path, and writes such parts back as text.
 * parse() first refuses forbidden characters anywhere in the text, then takes the parts off from
 * the left and checks them as it goes. Any failure gives nullopt, never a partly filled Url. IPv6
 * hosts are stored without their brackets, and text() puts these back.
 */
#include "amberglade/away/Url.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace amberglade::away {
namespace {

bool isSchemeText(std::string_view scheme) {
    // The casts to unsigned char matter here and below: the cctype functions are undefined for
    // negative char values.
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// Dotted IPv4 literals pass as names too, while percent escapes are refused.
bool isHostName(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    });
}

bool isIPv6Literal(std::string_view host) {
    in6_addr address{};
    // The copy gives inet_pton the terminated string that a string_view doesn't promise.
    return inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1;
}

// Control characters, spaces and the characters that start user information, a query or a fragment.
bool holdsRefusedCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f || c == '?' || c == '#' || c == '@';
    });
}

std::optional<std::uint16_t> portOf(std::string_view digits) {
    // Five digits reach 99999 at most, so the value can't overflow before the range check: "65535"
    // passes and "65536" doesn't. Comparing the end pointer refuses trailing text such as "80a".
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (holdsRefusedCharacter(text)) return std::nullopt;
    Url url;
    std::string_view rest = text;
    if (const auto separator = rest.find("://"); separator != std::string_view::npos && !rest.starts_with("//")) {
        url.scheme = std::string(rest.substr(0, separator));
        if (!isSchemeText(url.scheme)) return std::nullopt;
        rest.remove_prefix(separator + 3);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        return std::nullopt;
    }

    const std::string_view authority = rest.substr(0, rest.find('/'));
    url.path = std::string(rest.substr(authority.size()));

    std::string_view portText;
    bool hasPort = false;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = std::string(authority.substr(1, close - 1));
        if (!isIPv6Literal(url.host)) return std::nullopt;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // An IPv6 address without brackets fails here: "::1" leaves an empty host, and
        // "2001:db8::1" leaves "db8::1" as its port.
        const auto colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (!isHostName(url.host)) return std::nullopt;
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            hasPort = true;
        }
    }
    if (hasPort) {
        // A colon with nothing after it is an error, not a missing port.
        url.port = portOf(portText);
        if (!url.port) return std::nullopt;
    }
    return url;
}

std::string Url::text() const {
    std::string text = scheme.empty() ? "//" : scheme + "://";
    text += host.find(':') == std::string::npos ? host : fmt::format("[{}]", host);
    if (port) text += fmt::format(":{}", *port);
    return text + path;
}

}  // namespace amberglade::away
