#include "amberglade/transport/UnusedNumber.h"

#include <limits>
#include <stdexcept>

namespace amberglade::transport {

std::uint64_t unusedNumber(const std::function<bool(std::uint64_t number)>& isTaken) {
    if (!isTaken(1)) return 1;
    // Double until a free number turns up, then halve the distance between it and the highest
    // number known to be taken: the answer is free and follows a taken one.
    std::uint64_t taken = 1;
    std::uint64_t free = 2;
    while (isTaken(free)) {
        if (free > std::numeric_limits<std::uint64_t>::max() / 2) throw std::overflow_error("Every number is taken");
        taken = free;
        free *= 2;
    }
    while (free - taken > 1) {
        const std::uint64_t middle = taken + (free - taken) / 2;
        if (isTaken(middle)) {
            taken = middle;
        } else {
            free = middle;
        }
    }
    return free;
}

}  // namespace amberglade::transport
