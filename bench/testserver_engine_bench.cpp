// The statements layer alone, without the wire: sp_databases over 10,000 databases and sp_who
// over 20,000 sessions, from one session and from 32 at once, and the User page's login query
// over 1,000 to 1,000,000 logins, so the server's own cost can be told apart from the client's
// in the end-to-end benchmarks.

#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>

#include "instance/files.h"
#include "statements/engine.h"
#include "support/bench_report.h"
#include "support/login_query_text.h"

namespace quorvel_testserver {
namespace {

// Counts what a session would send, without keeping it.
class CountingSink : public OutputSink {
 public:
  void BeginResult(const std::vector<Column>&) override {}
  void Row(const std::vector<Value>& values) override {
    ++rows;
    benchmark::DoNotOptimize(values.data());
  }
  void Message(const MessageInfo&) override {}
  void EnvChangeDatabase(const std::string&, const std::string&) override {}
  void ReturnStatus(int32_t) override {}
  void Done(DoneKind, uint16_t, uint16_t, int32_t) override {}
  bool Cancelled() override { return false; }
  void DropConnection() override {}
  int64_t rows = 0;
};

struct Shared {
  Shared() {
    EngineOptions options;  // memory only
    options.server_name = "BENCH";
    options.sample_name = "";
    engine = std::make_unique<Engine>(options);
    std::string error;
    engine->Initialize(&error);
    engine->AddBulkDatabases(10000, "bench_db_");
    engine->AddBulkSessions(20000, "WS-BENCH", "master");
  }
  std::unique_ptr<Engine> engine;
};

Shared& Instance() {
  static Shared shared;
  return shared;
}

void RunStatement(benchmark::State& state, const char* sql) {
  Engine& engine = *Instance().engine;
  SessionContext session;
  session.login = "sa";
  session.host = "BENCH";
  session.spid = engine.OpenSession(session);
  CountingSink sink;
  for (auto _ : state) engine.ExecuteBatch(session, sql, sink);
  engine.CloseSession(session.spid);
  // items_per_second is the statements per second of all threads together.
  state.SetItemsProcessed(state.iterations());
  state.counters["rows/statement"] =
      benchmark::Counter(static_cast<double>(sink.rows) /
                             static_cast<double>(std::max<int64_t>(1, state.iterations())),
                         benchmark::Counter::kAvgThreads);
}

void BM_SpDatabases10000(benchmark::State& state) { RunStatement(state, "sp_databases"); }
void BM_SpWho20000(benchmark::State& state) { RunStatement(state, "EXEC sp_who "); }

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The process's peak resident size so far, in MB.
double PeakResidentMb() { return quorvel::bench::ProcStatusBytes("VmHWM:") / (1024.0 * 1024.0); }

// The login query over a fresh instance of state.range(0) logins: server CPU per row (the
// statement runs on the calling thread) and the peak resident size with that many logins.
void BM_LoginQuery(benchmark::State& state) {
  EngineOptions options;  // memory only
  options.server_name = "BENCH";
  options.sample_name = "";
  Engine engine(options);
  std::string error;
  if (!engine.Initialize(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The instance's own two logins count towards the total.
  engine.AddBulkLogins(static_cast<int>(state.range(0)) - 2, "bench_login_");
  SessionContext session;
  session.login = "sa";
  session.host = "BENCH";
  session.spid = engine.OpenSession(session);
  CountingSink sink;
  double cpu = 0;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    engine.ExecuteBatch(session, quorvel::testing::kLoginQueryText, sink);
    cpu += ThreadCpuSeconds() - start;
  }
  engine.CloseSession(session.spid);
  const double rows = static_cast<double>(std::max<int64_t>(1, sink.rows));
  state.counters["cpu_us/row"] = cpu * 1e6 / rows;
  state.counters["rows/statement"] = static_cast<double>(sink.rows) /
                                     static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["peak_rss_MB"] = PeakResidentMb();
}

BENCHMARK(BM_LoginQuery)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_SpDatabases10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpDatabases10000)->Threads(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpWho20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpWho20000)->Threads(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel_testserver

BENCHMARK_MAIN();
