#include "amberglade/away/RelayProblem.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace amberglade::away {
namespace {

// The length of the UTF-8 sequence that `lead` begins; 1 for a byte that begins none, so that
// stray bytes are still counted and passed over one at a time.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
std::optional<std::uint32_t> controlCharacter(std::string_view character) {
    const auto lead = static_cast<unsigned char>(character[0]);
    if (character.size() == 1 && (lead < 0x20 || lead == 0x7F)) return lead;
    if (character.size() == 2 && lead == 0xC2) {
        const auto second = static_cast<unsigned char>(character[1]);
        if (second >= 0x80 && second <= 0x9F) return second;
    }
    return std::nullopt;
}

}  // namespace

RelayProblem RelayProblem::service(std::string_view text) {
    std::string kept;
    std::size_t characters = 0;
    for (std::size_t index = 0; index < text.size() && characters < mostServiceTextCharacters; ++characters) {
        const std::size_t length =
            std::min(sequenceLength(static_cast<unsigned char>(text[index])), text.size() - index);
        const std::string_view character = text.substr(index, length);
        if (const auto control = controlCharacter(character)) {
            kept += fmt::format("\\u{:04X}", *control);
        } else {
            kept += character;
        }
        index += length;
    }
    return {Kind::service, std::move(kept)};
}

std::string RelayProblem::description() const {
    switch (kind) {
    case Kind::service: return "the service said \"" + serviceText + "\"";
    case Kind::offline: return "the line to the service isn't open";
    case Kind::timedOut: return "the service didn't answer in time";
    case Kind::noUDPRelay: return "the service listed no relay over UDP";
    }
    return {};
}

}  // namespace amberglade::away
