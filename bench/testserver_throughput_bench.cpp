// quorvel-testserver throughput through ODBC and the FreeTDS driver: statements per second for
// sp_databases over 10,000 databases and sp_who over 20,000 sessions, on one connection and on
// 32 at once, so that the server's share of a client measurement stays visible.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "quorvel_testserver/server.h"
#include "testserver/tds_test_support.h"

namespace {

quorvel_testserver::Server& BenchServer() {
  static std::unique_ptr<quorvel_testserver::Server> server;
  static std::once_flag once;
  std::call_once(once, [] {
    quorvel_testserver::ServerOptions options;
    options.port = 0;
    options.server_name = "BENCH";
    server = std::make_unique<quorvel_testserver::Server>(options);
    std::string error;
    if (!server->Start(&error)) std::abort();
    server->AddBulkDatabases(10000, "benchdb");
    server->AddBulkSessions(20000, "BENCHHOST", "master");
  });
  return *server;
}

// Through the FreeTDS ODBC driver, every value fetched as text, as the program reads them.
void RunThroughOdbc(benchmark::State& state, const char* sql) {
  quorvel_testserver::Server& server = BenchServer();
  qts_test::Odbc db;
  if (!db.Connect(server.port())) {
    state.SkipWithError("cannot connect");
    return;
  }
  size_t rows = 0;
  for (auto _ : state) {
    if (!SQL_SUCCEEDED(db.Exec(sql))) {
      state.SkipWithError("statement failed");
      break;
    }
    rows += db.rows().size();
  }
  state.counters["statements/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["rows/statement"] = benchmark::Counter(
      state.iterations() ? static_cast<double>(rows) / static_cast<double>(state.iterations()) : 0,
      benchmark::Counter::kAvgThreads);
}

// The server's share alone: a raw client that reads the reply's bytes without decoding them.
void RunRaw(benchmark::State& state, const char* sql) {
  quorvel_testserver::Server& server = BenchServer();
  qts_test::RawClient raw(server.port());
  if (!raw.Login()) {
    state.SkipWithError("cannot log in");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = raw.Batch(sql);
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    bytes += reply->size();
  }
  state.counters["statements/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["reply_bytes/s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}

void BM_SpDatabases10000_Odbc(benchmark::State& state) { RunThroughOdbc(state, "sp_databases"); }
void BM_SpWho20000_Odbc(benchmark::State& state) { RunThroughOdbc(state, "EXEC sp_who "); }
void BM_SpDatabases10000_ServerOnly(benchmark::State& state) { RunRaw(state, "sp_databases"); }
void BM_SpWho20000_ServerOnly(benchmark::State& state) { RunRaw(state, "EXEC sp_who "); }

BENCHMARK(BM_SpDatabases10000_Odbc)
    ->Threads(1)
    ->Threads(32)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpWho20000_Odbc)
    ->Threads(1)
    ->Threads(32)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpDatabases10000_ServerOnly)
    ->Threads(1)
    ->Threads(32)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpWho20000_ServerOnly)
    ->Threads(1)
    ->Threads(32)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
