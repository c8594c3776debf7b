#pragma once

#include "amberglade/core/Bytes.h"

#include <utility>

namespace amberglade::away {

// The host's reply to one offer from away: its sealed answer, a refusal, or word that it cannot answer
// now. A plain value.
struct OfferReply {
    enum class Kind { answer, decline, unable };
    Kind kind = Kind::unable;
    Bytes sealedAnswer;  // only for `answer`

    static OfferReply answer(Bytes sealed) { return {Kind::answer, std::move(sealed)}; }
    static OfferReply decline() { return {Kind::decline, {}}; }
    static OfferReply unable() { return {Kind::unable, {}}; }
};

}  // namespace amberglade::away
