// The data layer's round trips beside the bare client (support/bare_client.h) doing the same
// work over its own connection to the same server: short ones (QueryScalar, ExecuteCommand) and
// one large answer held in a record set (sp_databases with 10,000 databases). Interleaved,
// repeated, medians compared at the end; the server runs in a child process.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <vector>

#include "shell/server_connection.h"
#include "support/bare_client.h"
#include "support/bench_report.h"
#include "support/bench_server.h"
#include "support/recorder_ui_services.h"

namespace {

using quorvel::bench::BareClient;
using quorvel::bench::FaultCounter;

BareClient* g_bare = nullptr;

void BM_QueryScalar_Program(benchmark::State& state) {
  FaultCounter faults(state);
  for (auto _ : state) {
    QString query = QStringLiteral("SELECT @@servername");
    benchmark::DoNotOptimize(quorvel::QueryScalar(query));
  }
}

void BM_QueryScalar_Bare(benchmark::State& state) {
  FaultCounter faults(state);
  for (auto _ : state) benchmark::DoNotOptimize(g_bare->Run(QStringLiteral("SELECT @@servername")));
}

void BM_ExecuteCommand_Program(benchmark::State& state) {
  FaultCounter faults(state);
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::ExecuteCommand("SET NOCOUNT ON"));
}

void BM_ExecuteCommand_Bare(benchmark::State& state) {
  FaultCounter faults(state);
  for (auto _ : state) benchmark::DoNotOptimize(g_bare->Run(QStringLiteral("SET NOCOUNT ON")));
}

void BM_LargeResult_Program(benchmark::State& state) {
  int64_t rows = 0;
  {
    FaultCounter faults(state);
    for (auto _ : state) {
      auto result = quorvel::ServerConnection()->Execute(QStringLiteral("sp_databases"));
      if (!result) return state.SkipWithError("sp_databases failed");
      rows = (*result)->RecordCount();
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_LargeResult_Bare(benchmark::State& state) {
  int64_t rows = 0;
  {
    FaultCounter faults(state);
    for (auto _ : state) rows = g_bare->Run(QStringLiteral("sp_databases")).rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = quorvel::bench::WithDefaultFlags(argc, argv);
  int arg_count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&arg_count, args.data());
  const auto server = quorvel::bench::ServerChild::Start({.databases = 10000});
  if (!server) {
    std::fprintf(stderr, "the test server did not start\n");
    return 1;
  }
  QCoreApplication app(arg_count, args.data());
  quorvel::testing::InstallRecorder();
  if (!quorvel::bench::ConnectProgram(*server)) {
    std::fprintf(stderr, "the program could not connect to the test server\n");
    return 1;
  }
  BareClient bare(*server);
  if (!bare.ok()) {
    std::fprintf(stderr, "the bare client could not connect to the test server\n");
    return 1;
  }
  g_bare = &bare;

  struct Registration {
    const char* name;
    void (*function)(benchmark::State&);
    benchmark::TimeUnit unit;
  };
  for (const Registration& r : {
           Registration{"BM_QueryScalar_Program", BM_QueryScalar_Program, benchmark::kMicrosecond},
           Registration{"BM_QueryScalar_Bare", BM_QueryScalar_Bare, benchmark::kMicrosecond},
           Registration{"BM_ExecuteCommand_Program", BM_ExecuteCommand_Program,
                        benchmark::kMicrosecond},
           Registration{"BM_ExecuteCommand_Bare", BM_ExecuteCommand_Bare, benchmark::kMicrosecond},
           Registration{"BM_LargeResult_Program", BM_LargeResult_Program, benchmark::kMillisecond},
           Registration{"BM_LargeResult_Bare", BM_LargeResult_Bare, benchmark::kMillisecond},
       }) {
    benchmark::RegisterBenchmark(r.name, r.function)
        ->Unit(r.unit)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
  }
  quorvel::bench::RatioReporter reporter;
  reporter.Compare("QueryScalar", "BM_QueryScalar_Program", "BM_QueryScalar_Bare", 0);
  reporter.Compare("ExecuteCommand", "BM_ExecuteCommand_Program", "BM_ExecuteCommand_Bare", 0);
  reporter.Compare("record set of 10,000 rows", "BM_LargeResult_Program", "BM_LargeResult_Bare", 0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintSummary();
  g_bare = nullptr;
  quorvel::ResetServerConnectionForTest();
  return 0;
}
