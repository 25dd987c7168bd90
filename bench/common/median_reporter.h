#pragma once

// Console output plus the median real time per iteration of each benchmark,
// in nanoseconds (the host is shared, so single runs are noisy).

#include <benchmark/benchmark.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if ((median || single) && !r.error_occurred)
        ns_[r.run_name.function_name] =
            r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
    }
  }
  std::map<std::string, double> ns_;
};

// Runs the benchmarks the command line selects, reporting to `reporter`. A
// peer's hang-up is an error of the call, not a SIGPIPE ending the run.
inline void run_benchmarks(int *argc, char **argv, MedianReporter *reporter) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks(reporter);
}
