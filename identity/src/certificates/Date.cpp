/*
 * Gives the system clock's time as seconds since the start of 2001, so a clock set earlier yields
 * a negative value.
 */
#include "amberglade/identity/Date.h"

#include <chrono>

namespace amberglade::identity {

// 2001-01-01 00:00:00 UTC in Unix time.
constexpr double referenceDateInUnixSeconds = 978307200.0;

Date Date::now() {
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration<double>(sinceUnixEpoch).count() - referenceDateInUnixSeconds};
}

}  // namespace amberglade::identity
