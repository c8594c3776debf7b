#include "amberglade/away/DialError.h"

namespace amberglade::away {

DialError::DialError(Case errorCase) : std::runtime_error(text(errorCase)), case_(errorCase) {}

const char* DialError::text(Case errorCase) {
    switch (errorCase) {
    case Case::macOffline: return "macOffline";
    case Case::declined: return "declined";
    case Case::noAnswer: return "noAnswer";
    case Case::tooManyAttempts: return "tooManyAttempts";
    case Case::wrongKey: return "wrongKey";
    case Case::serviceUnreachable: return "serviceUnreachable";
    case Case::noPath: return "noPath";
    }
    return "serviceUnreachable";
}

}  // namespace amberglade::away
