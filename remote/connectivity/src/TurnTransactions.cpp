// The request/response half of a TURN allocation: errors, signed requests, retransmission and the
// matching of responses to their requests.
#include "amberglade/connectivity/TurnAllocation.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace amberglade::connectivity {
namespace {

// The bytes as UTF-8 text, each ill-formed subsequence replaced by U+FFFD, as a string-decoding
// text library would read them: the server's REALM is text to the key, whatever bytes it sent.
std::string repairedUtf8(const Bytes& bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        int continuations = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuations = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuations = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuations = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
        } else {
            text.append(replacement);
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        bool complete = true;
        for (int k = 0; k < continuations; ++k, ++end) {
            const std::uint8_t lower = k == 0 ? low : 0x80;
            const std::uint8_t upper = k == 0 ? high : 0xBF;
            if (end >= bytes.size() || bytes[end] < lower || bytes[end] > upper) {
                complete = false;
                break;
            }
        }
        if (complete) {
            text.append(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                        bytes.begin() + static_cast<std::ptrdiff_t>(end));
        } else {
            // The longest valid prefix counts as one error; the offending byte starts afresh.
            text.append(replacement);
        }
        i = end;
    }
    return text;
}

std::string refusalText(std::optional<int> code) {
    return code ? "refused(Optional(" + std::to_string(*code) + "))" : "refused(nil)";
}

bool isCredentialChallenge(const StunMessage& response) {
    if (response.kind != StunMessage::Kind::error) return false;
    const auto code = response.errorCode();
    return code == 401 || code == 438;
}

}  // namespace

TurnAllocation::TurnError::TurnError(Case errorCase, std::optional<int> code)
    : std::runtime_error(errorCase == Case::noAnswer ? "noAnswer" : refusalText(code)), case_(errorCase), code_(code) {}

TurnAllocation::TurnError TurnAllocation::TurnError::refused(std::optional<int> code) {
    return TurnError(Case::refused, code);
}

TurnAllocation::TurnError TurnAllocation::TurnError::noAnswer() { return TurnError(Case::noAnswer, std::nullopt); }

void TurnAllocation::transact(StunMessage::Method method, const AttributesFor& attributes,
                              TransactionCompletion completion) {
    StunMessage request{method, StunMessage::Kind::request, StunMessage::newTransactionID(), {}};
    request.attributes = attributes(request.transactionID);
    std::optional<Bytes> key;
    if (realm_ && nonce_) {
        request.attributes.push_back({StunMessage::username, bytesOf(server_.username)});
        request.attributes.push_back({StunMessage::realm, *realm_});
        request.attributes.push_back({StunMessage::nonce, *nonce_});
        key = StunMessage::longTermKey(server_.username, repairedUtf8(*realm_), server_.password);
    }
    // A request too large to encode is never sent; it still ends with its time-out.
    auto datagram = std::make_shared<const std::optional<Bytes>>(request.encode(key, true));
    const Bytes id = request.transactionID;
    auto& timers = pending_.emplace(id, Pending{std::move(completion), std::move(key), {}}).first->second.timers;

    auto self = shared_from_this();
    auto transmit = [self, id, datagram] {
        if (*datagram && self->pending_.contains(id)) self->socket_->send(**datagram, self->server_.address);
    };
    // The first copy leaves at once, so a release sent from close() goes out before the owner
    // closes the shared socket.
    transmit();
    for (int copy = 1; copy < transmissions; ++copy)
        timers.push_back(queue_.asyncAfter(copy * retransmitInterval, transmit));
    timers.push_back(queue_.asyncAfter(transactionTimeout, [self, id] {
        if (auto expired = self->takePending(id)) (*expired)(std::nullopt);
    }));
}

TurnAllocation::Answer TurnAllocation::startTransaction(StunMessage::Method method, const AttributesFor& attributes) {
    auto answer = std::make_shared<Completion<std::optional<StunMessage>>>();
    transact(method, attributes,
             [answer](std::optional<StunMessage> response) { answer->resolve(std::move(response)); });
    return answer;
}

Awaitable<StunMessage> TurnAllocation::exchangeOnQueue(StunMessage::Method method, AttributesFor attributes) {
    auto first = startTransaction(method, attributes);
    // Made apart from the co_await, like every coroutine here (see TurnAllocation.cpp).
    auto exchanging = exchangeFrom(std::move(first), method, std::move(attributes), false);
    try {
        co_return co_await std::move(exchanging);
    } catch (const TurnError&) {
        // What a close cuts short is no fault of the server's.
        if (!closed_) failed_ = true;
        throw;
    }
}

Awaitable<StunMessage> TurnAllocation::exchangeFrom(Answer answer, StunMessage::Method method, AttributesFor attributes,
                                                    bool releasing) {
    static constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        auto waiting = answer->wait();
        auto response = co_await std::move(waiting);
        if (!response) throw TurnError::noAnswer();
        if (response->kind == StunMessage::Kind::success) co_return std::move(*response);
        if (!isCredentialChallenge(*response)) throw TurnError::refused(response->errorCode());
        if (auto realm = response->attribute(StunMessage::realm)) realm_ = std::move(*realm);
        nonce_ = response->attribute(StunMessage::nonce);
        if (attempt == attempts) throw TurnError::refused(401);
        // Once closed, only the release goes on asking, and only until it ends.
        if (released_ || (closed_ && !releasing)) throw TurnError::noAnswer();
        answer = startTransaction(method, attributes);
    }
}

void TurnAllocation::handleResponse(const Bytes& datagram, const StunMessage& message) {
    const auto entry = pending_.find(message.transactionID);
    if (entry == pending_.end()) {
        ++dropped_;
        return;
    }
    // Whoever can see the request can answer it; only a signature under the request's key shows
    // the answer came from the server. Challenges are unsigned by nature, and a forged one costs at
    // most a retry.
    const auto& key = entry->second.key;
    if (key && !isCredentialChallenge(message) && !StunMessage::isAuthentic(datagram, *key)) {
        ++dropped_;
        return;
    }
    (*takePending(message.transactionID))(message);
}

std::optional<TurnAllocation::TransactionCompletion> TurnAllocation::takePending(const Bytes& transactionID) {
    const auto entry = pending_.find(transactionID);
    if (entry == pending_.end()) return std::nullopt;
    // Cancelled timers let go of the allocation at once instead of holding it for the rest of 3 s.
    for (const auto& timer : entry->second.timers) {
        if (auto scheduled = timer.lock()) scheduled->cancel();
    }
    auto completion = std::move(entry->second.completion);
    pending_.erase(entry);
    return completion;
}

}  // namespace amberglade::connectivity
