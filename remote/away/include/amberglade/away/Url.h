#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace amberglade::away {

// A URL of the shapes the rendezvous settings use: scheme://host[:port][/path], or //host... without
// a scheme. User information, queries and fragments are refused rather than dropped, so a parsed URL
// always prints back to what it names. An IPv6 literal host is written in brackets and kept without.
struct Url {
    std::string scheme;  // as written, case kept; empty when the text has none
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;  // empty or starting with "/"

    static std::optional<Url> parse(std::string_view text);
    std::string text() const;

    friend bool operator==(const Url&, const Url&) = default;
};

}  // namespace amberglade::away
