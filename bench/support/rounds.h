// Benchmarks measured side by side in alternating rounds, so that a change of the machine's load
// during the run weighs on every side alike: round 1 of each, then round 2 of each, and so on.
// Each run is registered as "{name}/round:{n}"; bench/ratios.py reads the JSON output and prints
// each side's median and the ratio of the medians with its spread.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/bench_checks.h"

namespace velto::bench {

struct RoundSide {
  std::string name;
  void (*run)(benchmark::State&);
  // Settings of each registered run (iterations, unit and the like).
  std::function<void(benchmark::internal::Benchmark*)> shape = {};
};

// The rounds: VELTO_BENCH_ROUNDS (default `fallback`) of every side, one side after the other.
inline void register_rounds(const std::vector<RoundSide>& sides, std::uint64_t fallback = 5) {
  const std::uint64_t rounds = setting("VELTO_BENCH_ROUNDS", fallback);
  for (std::uint64_t r = 1; r <= rounds; ++r) {
    for (const RoundSide& side : sides) {
      auto* b = benchmark::RegisterBenchmark((side.name + "/round:" + std::to_string(r)).c_str(),
                                             side.run);
      if (side.shape) side.shape(b);
    }
  }
}

}  // namespace velto::bench
