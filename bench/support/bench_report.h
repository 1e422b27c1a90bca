#pragma once

// What the benchmarks measure besides time, and the closing table of program / bare ratios.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quorvel::bench {

// A /proc/self/status value given in kB, in bytes; key with its colon ("VmRSS:", "VmHWM:").
double ProcStatusBytes(const char* key);

// Minor page faults of this process so far.
double MinorFaults();

// Counts the minor page faults of a benchmark's timed loop: "faults" per iteration.
class FaultCounter {
 public:
  explicit FaultCounter(benchmark::State& state) : state_(state), start_(MinorFaults()) {}
  ~FaultCounter() {
    state_.counters["faults"] =
        benchmark::Counter(MinorFaults() - start_, benchmark::Counter::kAvgIterations);
  }
  FaultCounter(const FaultCounter&) = delete;
  FaultCounter& operator=(const FaultCounter&) = delete;

 private:
  benchmark::State& state_;
  double start_;
};

// Peak growth of the resident size over a piece of work, memory freed before it having been
// given back to the system first, so that the work's whole working set counts.
class PeakGrowth {
 public:
  PeakGrowth();          // gives freed memory back and resets the peak
  double Bytes() const;  // peak resident size since then, less the size at the start

 private:
  double start_ = 0;
};

// The benchmarks' own defaults, put before the command line's flags (which win): interleaved
// runs in random order, repetitions, medians only.
std::vector<char*> WithDefaultFlags(int argc, char** argv);

// The console output, plus a closing table of the program's medians against the bare client's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // A line of the table: the program's benchmark against the bare's, with the CPU goal.
  void Compare(std::string label, std::string program, std::string bare, double cpu_goal);
  // A line for a memory benchmark: its peak_MB against its row_MB.
  void Memory(std::string label, std::string benchmark, double goal);

  void ReportRuns(const std::vector<Run>& runs) override;
  // Prints the table; false when a goal was missed.
  bool PrintSummary() const;

 private:
  struct Median {
    double cpu_ms = 0;
    double wall_ms = 0;
    std::map<std::string, double> counters;
  };
  struct Comparison {
    std::string label, program, bare;
    double goal;
  };
  std::map<std::string, Median> medians_;
  std::vector<Comparison> comparisons_;
  std::vector<Comparison> memories_;
};

}  // namespace quorvel::bench
