// The console reporter of the benchmark programs, keeping every run's
// adjusted real time by its full name, so that a program can print the
// ratio of its runs to their anchors after they ran.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace ovix::bench {

class RunTimes : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of the run of that name; 0 when it did not run.
  double Of(const std::string& name) const {
    const auto it = ns_.find(name);
    return it == ns_.end() ? 0.0 : it->second;
  }
  // ours / anchor; 0 when either did not run.
  double Ratio(const std::string& ours, const std::string& anchor) const {
    const double a = Of(anchor);
    return a > 0 ? Of(ours) / a : 0.0;
  }
  const std::map<std::string, double>& All() const { return ns_; }
  // Prints "ratio: what = ours / anchor (goal)" when both ran.
  void PrintRatio(const char* what, const std::string& ours, const std::string& anchor, const char* goal) const {
    if (Of(ours) > 0 && Of(anchor) > 0) std::printf("ratio: %s = %.3f (%s)\n", what, Ratio(ours, anchor), goal);
  }

 private:
  std::map<std::string, double> ns_;
};

// Runs the registered benchmarks five times each, in random interleaving,
// reporting the aggregates only: file writes share the page cache and the
// cores with whatever else runs, and interleaving keeps drift from favouring
// one side. Flags given on the command line win.
inline void RunInterleaved(int argc, char** argv, RunTimes& reporter) {
  std::vector<char*> args = {argv[0]};
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=5";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.end(), {interleave, repetitions, aggregates});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

}  // namespace ovix::bench
