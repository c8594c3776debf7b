#pragma once

#include "amberglade/connectivity/TransportAddress.h"

#include <sys/types.h>

namespace amberglade::testing {

// How a STUN server just started came out of the wait for its first answer.
enum class StunStartup { answered, ended, silent };

// Asks `server` for a Binding every 100 ms, from this thread's network, until it answers, the
// server's process `pid` ends or ten seconds of polls run out. The process is not reaped, so that
// whoever ends it later still finds it. Any thread; blocks it meanwhile.
StunStartup awaitStunAnswer(const connectivity::TransportAddress& server, pid_t pid);

}  // namespace amberglade::testing
