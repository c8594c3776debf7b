#include "amberglade/core/BlockingWorker.h"

#include <gtest/gtest.h>

namespace amberglade::testing {
namespace {

// A worker destroyed by the last test leaves its thread to be joined by the next worker or by
// `waitForAll`; with no test after it, the program would end with that thread never joined.
class JoinWorkersAtEnd : public ::testing::Environment {
public:
    void TearDown() override { BlockingWorker::waitForAll(); }
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new JoinWorkersAtEnd);

}  // namespace
}  // namespace amberglade::testing
