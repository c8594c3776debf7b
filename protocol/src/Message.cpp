/*
 * Finds the type tag of a message, holds clipboard content to one allowance shared by text and
 * RTF, and adds up the sizes in a file offer.
 */
#include "amberglade/protocol/Message.h"

#include <limits>

namespace amberglade {

MessageType messageType(const Message& message) {
    return std::visit([](const auto& payload) { return std::decay_t<decltype(payload)>::type; }, message);
}

std::optional<ClipboardContent> ClipboardContent::fitting(std::string text, std::optional<Bytes> rtf, bool pastes) {
    if (text.empty() || text.size() > mostBytes) return std::nullopt;
    // The text alone may use the whole allowance; RTF goes first when both do not fit.
    const bool keepsRtf = rtf && !rtf->empty() && rtf->size() <= mostBytes - text.size();
    // Empty or oversized RTF becomes absent, so the result never holds an empty RTF value.
    if (!keepsRtf) rtf.reset();
    return ClipboardContent{std::move(text), std::move(rtf), pastes};
}

bool ClipboardContent::fits() const {
    const std::size_t rtfSize = rtf ? rtf->size() : 0;
    // The text is compared first because the subtraction is unsigned and would wrap for text
    // longer than mostBytes.
    return text.size() <= mostBytes && rtfSize <= mostBytes - text.size();
}

std::uint64_t FileOffer::totalSize() const {
    std::uint64_t total = 0;
    for (const Item& item : items) {
        // An overflowing sum stays at the maximum instead of wrapping to a small total.
        if (__builtin_add_overflow(total, item.size, &total)) return std::numeric_limits<std::uint64_t>::max();
    }
    return total;
}

}  // namespace amberglade
