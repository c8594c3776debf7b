// Making a peer's file name safe, from an ordinary name to the largest a message can carry: the
// time should stay flat, since only a bounded head and tail of a long name are read.

#include "amberglade/protocol/Message.h"

#include <benchmark/benchmark.h>

#include <string>

namespace amberglade {
namespace {

void safeNameOfLength(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    std::string name;
    while (name.size() + 3 <= length) name += "é-";
    name.resize(length > 4 ? length - 4 : 0);
    name += ".txt";
    for (auto _ : state) benchmark::DoNotOptimize(FileOffer::safeName(name));
}
BENCHMARK(safeNameOfLength)->RangeMultiplier(16)->Range(64, 16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace amberglade
