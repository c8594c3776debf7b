#pragma once

#include <stdexcept>

namespace amberglade::away {

// Why a dial, or one exchange with the rendezvous service, came to nothing. what() is the case name.
class DialError : public std::runtime_error {
public:
    enum class Case { macOffline, declined, noAnswer, tooManyAttempts, wrongKey, serviceUnreachable, noPath };
    explicit DialError(Case errorCase);
    Case errorCase() const { return case_; }
    static const char* text(Case errorCase);

    friend bool operator==(const DialError& a, const DialError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace amberglade::away
