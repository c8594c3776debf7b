#include "clipboard/CopiedFiles.h"

#include <string>

namespace amberglade::app {
namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

std::optional<fs::path> localFile(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    constexpr std::string_view localhost = "localhost";
    if (uri.size() < scheme.size() || uri.substr(0, scheme.size()) != scheme) return std::nullopt;
    uri.remove_prefix(scheme.size());
    if (uri.substr(0, localhost.size()) == localhost) uri.remove_prefix(localhost.size());
    // Another host's file, or a URL with a query or fragment, is nothing this computer can send.
    if (uri.empty() || uri.front() != '/' || uri.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    const std::optional<std::string> path = percentDecoded(uri);
    if (!path || path->find('\0') != std::string::npos) return std::nullopt;
    return fs::path(*path);
}

std::optional<std::vector<fs::path>> files(const std::vector<std::string_view>& uris) {
    std::vector<fs::path> files;
    for (const std::string_view uri : uris) {
        if (uri.empty()) continue;
        std::optional<fs::path> file = localFile(uri);
        if (!file) return std::nullopt;
        files.push_back(std::move(*file));
    }
    if (files.empty()) return std::nullopt;
    return files;
}

}  // namespace

std::optional<std::vector<fs::path>> filesFromUriList(std::string_view text) {
    std::vector<std::string_view> uris;
    for (const std::string_view line : lines(text)) {
        if (!line.starts_with('#')) uris.push_back(line);
    }
    return files(uris);
}

std::optional<std::vector<fs::path>> filesFromGnomeCopiedFiles(std::string_view text) {
    std::vector<std::string_view> all = lines(text);
    if (all.empty() || (all.front() != "copy" && all.front() != "cut")) return std::nullopt;
    all.erase(all.begin());
    return files(all);
}

}  // namespace amberglade::app
