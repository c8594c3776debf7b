#pragma once

#include "amberglade/away/RelayEntry.h"
#include "amberglade/away/RelayProblem.h"

#include <variant>

namespace amberglade::away {

// A relay entry the rendezvous service gave, or why there is none.
using RelayResult = std::variant<RelayEntry, RelayProblem>;

}  // namespace amberglade::away
