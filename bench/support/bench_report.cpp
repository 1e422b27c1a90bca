#include "support/bench_report.h"

#include <malloc.h>
#include <sys/resource.h>

#include <QFile>
#include <cstdio>
#include <string>

#include "shell/value_store.h"

namespace quorvel::bench {
namespace {

// " (goal <= G)", with MISSED when it was not met; nothing without a goal.
std::string GoalNote(double goal, bool met) {
  if (goal <= 0) return std::string();
  char note[48];
  std::snprintf(note, sizeof note, " (goal <= %.2f%s)", goal, met ? "" : " MISSED");
  return note;
}

}  // namespace

double ProcStatusBytes(const char* key) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(key)) {
      return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toDouble() * 1024;
    }
  }
  return 0;
}

double MinorFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

PeakGrowth::PeakGrowth() {
  // Memory the data layer keeps for the next load counts as the load's own.
  ReleaseReusableMemory();
  malloc_trim(0);
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  if (clear.open(QIODevice::WriteOnly)) clear.write("5");  // the peak becomes the current size
  clear.close();
  start_ = ProcStatusBytes("VmRSS:");
}

double PeakGrowth::Bytes() const { return ProcStatusBytes("VmHWM:") - start_; }

std::vector<char*> WithDefaultFlags(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=9";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args{argv[0], interleave, repetitions, aggregates};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  return args;
}

void RatioReporter::Compare(std::string label, std::string program, std::string bare,
                            double cpu_goal) {
  comparisons_.push_back({std::move(label), std::move(program), std::move(bare), cpu_goal});
}

void RatioReporter::Memory(std::string label, std::string benchmark, double goal) {
  memories_.push_back({std::move(label), std::move(benchmark), std::string(), goal});
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    // A single repetition reports no aggregate: its own run stands for the median.
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    if ((!median && !single) || run.iterations == 0) continue;
    std::string name = run.run_name.function_name;
    if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
    const double to_ms = 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    Median& m = medians_[name];
    m.cpu_ms = run.GetAdjustedCPUTime() * to_ms;
    m.wall_ms = run.GetAdjustedRealTime() * to_ms;
    for (const auto& [key, counter] : run.counters) m.counters[key] = counter.value;
  }
  ConsoleReporter::ReportRuns(runs);
}

bool RatioReporter::PrintSummary() const {
  bool met = true;
  auto counter = [](const Median& m, const char* key) {
    const auto it = m.counters.find(key);
    return it == m.counters.end() ? 0.0 : it->second;
  };
  std::printf("\n%-34s %15s %13s %9s %8s %15s\n", "program / bare (medians)", "CPU ms", "wall ms",
              "CPU", "wall", "faults per load");
  for (const Comparison& c : comparisons_) {
    const auto p = medians_.find(c.program);
    const auto b = medians_.find(c.bare);
    if (p == medians_.end() || b == medians_.end() || b->second.cpu_ms <= 0) continue;
    const double cpu = p->second.cpu_ms / b->second.cpu_ms;
    const double wall = p->second.wall_ms / b->second.wall_ms;
    const double pf = counter(p->second, "faults"), bf = counter(b->second, "faults");
    const bool ok = c.goal <= 0 || cpu <= c.goal;
    met = met && ok;
    std::printf("%-34s %7.3f/%-7.3f %6.1f/%-6.1f %8.2fx %7.2fx %7.0f/%-7.0f%s\n", c.label.c_str(),
                p->second.cpu_ms, b->second.cpu_ms, p->second.wall_ms, b->second.wall_ms, cpu, wall,
                pf, bf, GoalNote(c.goal, ok).c_str());
  }
  for (const Comparison& c : memories_) {
    const auto p = medians_.find(c.program);
    if (p == medians_.end()) continue;
    const double peak = counter(p->second, "peak_MB"), rows = counter(p->second, "row_MB");
    if (rows <= 0) continue;
    const bool ok = c.goal <= 0 || peak / rows <= c.goal;
    met = met && ok;
    std::printf("%-34s peak growth %.1f MB / row data %.1f MB = %.2fx%s\n", c.label.c_str(), peak,
                rows, peak / rows, GoalNote(c.goal, ok).c_str());
  }
  return met;
}

}  // namespace quorvel::bench
