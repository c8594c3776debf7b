#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace amberglade::identity {

// The parts of an absolute URL that pairing codes use, split without resolving against a base.
struct UrlComponents {
    std::string scheme;
    std::optional<std::string> host;   // percent-decoded; absent without an authority
    std::optional<std::string> query;  // still percent-encoded; absent without a "?"

    // Nothing when the text is not a well-formed URL with a scheme.
    static std::optional<UrlComponents> split(std::string_view url);

    // The query's name=value items in order, percent-decoded ("+" stays "+"). An item without "="
    // has no value; an item that does not decode to UTF-8 text has neither.
    std::vector<std::pair<std::string, std::optional<std::string>>> queryItems() const;
};

// Percent-encodes every byte but the unreserved characters (letters, digits, "-", ".", "_", "~"),
// so the text survives any URL and query parser unchanged.
std::string percentEncoded(std::string_view text);

}  // namespace amberglade::identity
