// Runs the crypto benchmarks and, after the usual table, prints for every
// case measured both as ".../lib" (this library) and ".../openssl" the ratio
// of the two times (library / OpenSSL; below 1 is faster), taking the
// median when the cases are repeated.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      // With repetitions the median stands for the case.
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && (run.run_type != Run::RT_Iteration || run.iterations == 0)) continue;
      std::string name = run.run_name.str();
      size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      std::string side = name.substr(slash + 1), base = name.substr(0, slash);
      double ns = run.GetAdjustedRealTime();
      if (side == "lib") lib_[base] = ns;
      if (side == "openssl") openssl_[base] = ns;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-40s %14s %14s %8s\n", "case", "library", "openssl", "ratio");
    for (const auto &[base, ns] : lib_) {
      auto it = openssl_.find(base);
      if (it == openssl_.end()) continue;
      std::printf("%-40s %11.1f us %11.1f us %7.2fx\n", base.c_str(), ns / 1e3, it->second / 1e3,
                  ns / it->second);
    }
  }

 private:
  std::map<std::string, double> lib_, openssl_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
