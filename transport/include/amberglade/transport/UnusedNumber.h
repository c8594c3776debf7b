#pragma once

#include <cstdint>
#include <functional>

namespace amberglade::transport {

// A number for which `isTaken` answers false, to number the copies of a file name: 1 when it is
// free; otherwise, when the numbers in use run without a gap from 1 (the usual case: "report.pdf",
// "report 2.pdf" ... "report 40.pdf"), the one after the run (41). Behind a gap the answer may
// skip free numbers below it. Asks `isTaken` about 2·log2(n) times for n numbers in use, so a
// folder holding thousands of copies of one name costs a few dozen look-ups per new file rather
// than one per copy. Throws std::overflow_error if every number is taken.
std::uint64_t unusedNumber(const std::function<bool(std::uint64_t number)>& isTaken);

}  // namespace amberglade::transport
