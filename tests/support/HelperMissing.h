#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace amberglade::testing {

// Whether a test whose helper is missing fails rather than skips: under AMBERGLADE_REQUIRE_HELPERS=1,
// as scripts/test sets it, where CTest would count a skip as a pass and a broken machine would drop
// whole suites from a green run.
inline bool helpersRequired() {
    const char* value = std::getenv("AMBERGLADE_REQUIRE_HELPERS");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace amberglade::testing

// Ends the test, its SetUp or the helper function it is written in, as GTEST_SKIP does, because a
// program or service the test needs (an X server, PulseAudio, coturn, D-Bus, network namespaces, the
// fake rendezvous service, node with @hpke/core, ...) is missing or did not start. The reason streams
// after it:
//
//     if (!server) HELPER_MISSING() << "no private X server: " << whyNot;
//
// A skip on a developer's machine; a fatal failure where helpers are required. A caller of a helper
// function that may end this way checks `IsSkipped() || HasFatalFailure()` afterwards.
#define HELPER_MISSING()                                                                                      \
    return GTEST_MESSAGE_(::amberglade::testing::helpersRequired()                                            \
                              ? "Failed: a helper this test needs is missing (AMBERGLADE_REQUIRE_HELPERS=1)"  \
                              : "Skipped",                                                                    \
                          ::amberglade::testing::helpersRequired() ? ::testing::TestPartResult::kFatalFailure \
                                                                   : ::testing::TestPartResult::kSkip)
