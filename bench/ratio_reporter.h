#pragma once
// What every benchmark program here prints at the end: each of its benchmarks against the plain
// reference of the same name (suffix "_reference") measured in the same run, as a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace corvex::bench {

// Keeps each benchmark's time per iteration (ns) by name while the console reporter prints as
// usual. With --benchmark_repetitions the fastest repetition is kept: on a shared machine it is the
// one least disturbed by other work, for ours and the reference alike.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns_per_iteration;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double ns = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto [it, fresh] = ns_per_iteration.try_emplace(run.benchmark_name(), ns);
      if (!fresh) it->second = std::min(it->second, ns);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of one benchmark, or -1 when it did not run.
  double at(const std::string& name) const {
    auto it = ns_per_iteration.find(name);
    return it == ns_per_iteration.end() ? -1.0 : it->second;
  }
};

inline void print_ratios(const RecordingReporter& rep) {
  std::printf("\nour time per operation against the plain reference in this run (reference / ours):\n");
  for (const auto& [name, ns] : rep.ns_per_iteration) {
    const auto slash = name.find('/');
    const std::string base = name.substr(0, slash);
    if (base.ends_with("_reference")) continue;
    const std::string ref_name = base + "_reference" + (slash == std::string::npos ? "" : name.substr(slash));
    const auto ref = rep.ns_per_iteration.find(ref_name);
    if (ref == rep.ns_per_iteration.end()) continue;
    std::printf("  %-28s %12.1f ns   reference %12.1f ns   ratio %6.2fx\n", name.c_str(), ns, ref->second,
                ref->second / ns);
  }
}

}  // namespace corvex::bench
