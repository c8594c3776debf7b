#pragma once

#include <string>
#include <string_view>

namespace amberglade::away {

// Why the rendezvous service gave no relay entry. A plain value.
struct RelayProblem {
    enum class Kind {
        service,     // the service answered with an error text of its own
        offline,     // the line to the service was not open, or closed while waiting
        timedOut,    // no answer came in time
        noUDPRelay,  // the service listed relays, none of them usable over UDP
    };

    // The service's text is outside input that ends up in logs and status lines: it is kept to
    // `mostServiceTextCharacters` characters, with control characters written as \uXXXX, so that
    // it can neither flood a log nor forge lines in it.
    static constexpr std::size_t mostServiceTextCharacters = 200;
    static RelayProblem service(std::string_view text);
    static RelayProblem offline() { return {Kind::offline, {}}; }
    static RelayProblem timedOut() { return {Kind::timedOut, {}}; }
    static RelayProblem noUDPRelay() { return {Kind::noUDPRelay, {}}; }

    Kind kind = Kind::offline;
    std::string serviceText;  // only for `service`, already cut and escaped

    // The text users and logs see, as "the service said "…"".
    std::string description() const;

    friend bool operator==(const RelayProblem&, const RelayProblem&) = default;
};

}  // namespace amberglade::away
