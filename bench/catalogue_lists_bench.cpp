// The two lists the pages fill from the server on large servers: the database list (10,000
// databases) through LoadDatabaseList + FillDatabaseCombo, and the census (20,000 sessions, 5,000
// on the database asked about) through CountConnections, each beside a bare ODBC fetch of the
// same rows over its own connection to the same server.
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <QApplication>
#include <QComboBox>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "databases/catalogue.h"
#include "databases/census.h"
#include "databases/database_combo.h"
#include "quorvel_testserver/server.h"
#include "shell/server_connection.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace {

using quorvel::testing::InProcessServer;

constexpr int kDatabases = 10000;
constexpr int kMatchingSessions = 5000;
constexpr int kOtherSessions = 15000;
constexpr char kCensusDatabase[] = "census_target";

InProcessServer* g_server = nullptr;

// A plain ODBC connection through the same driver, reading rows the cheapest ordinary way.
class BareOdbc {
 public:
  explicit BareOdbc(const InProcessServer& server) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    const std::string text =
        "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=" + std::to_string(server.port()) +
        ";UID=sa;PWD={" + server.SaPassword().toStdString() +
        "};DATABASE=master;TDS_Version=7.1;ClientCharset=UTF-8";
    const SQLRETURN rc =
        SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())),
                         SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    ok_ = SQL_SUCCEEDED(rc);
  }
  ~BareOdbc() {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  bool ok() const { return ok_; }

  // Runs the statement and reads every column of every row as wide text, as a client that
  // keeps the rows must; returns the number of rows, -1 on failure.
  long FetchText(const char* statement) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    long rows = -1;
    if (SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement)),
                                    SQL_NTS))) {
      rows = 0;
      SQLSMALLINT columns = 0;
      SQLNumResultCols(stmt, &columns);
      SQLWCHAR buffer[300];
      SQLLEN length = 0;
      while (SQL_SUCCEEDED(SQLFetch(stmt))) {
        for (SQLUSMALLINT column = 1; column <= columns; ++column) {
          SQLGetData(stmt, column, SQL_C_WCHAR, buffer, sizeof buffer, &length);
        }
        benchmark::DoNotOptimize(buffer);
        ++rows;
      }
      while (SQL_SUCCEEDED(SQLMoreResults(stmt))) {
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return rows;
  }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool ok_ = false;
};

void BM_DatabaseList_BareOdbcFetch(benchmark::State& state) {
  BareOdbc odbc(*g_server);
  if (!odbc.ok()) return state.SkipWithError("bare ODBC connection failed");
  long rows = 0;
  for (auto _ : state) rows = odbc.FetchText("sp_databases");
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_DatabaseList_BareOdbcFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The data-access layer's own share: the execute that holds the rows, nothing read from them.
void BM_DatabaseList_LayerExecute(benchmark::State& state) {
  for (auto _ : state) {
    auto result = quorvel::ServerConnection()->Execute(QStringLiteral("sp_databases"));
    if (!result) return state.SkipWithError("sp_databases failed");
    benchmark::DoNotOptimize((*result)->RecordCount());
  }
}
BENCHMARK(BM_DatabaseList_LayerExecute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DatabaseList_LoadDatabaseList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::LoadDatabaseList(QString()));
  state.counters["rows"] = static_cast<double>(quorvel::DatabaseNames()->size());
}
BENCHMARK(BM_DatabaseList_LoadDatabaseList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DatabaseList_FillDatabaseCombo(benchmark::State& state) {
  QComboBox combo;
  combo.setObjectName("cmbBase");
  for (auto _ : state) quorvel::FillDatabaseCombo(&combo, quorvel::ReselectRule::kBasePage);
  state.counters["rows"] = combo.count();
}
BENCHMARK(BM_DatabaseList_FillDatabaseCombo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Census_BareOdbcFetch(benchmark::State& state) {
  BareOdbc odbc(*g_server);
  if (!odbc.ok()) return state.SkipWithError("bare ODBC connection failed");
  long rows = 0;
  for (auto _ : state) rows = odbc.FetchText("EXEC sp_who ");
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Census_BareOdbcFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Census_CountConnections(benchmark::State& state) {
  int count = 0;
  for (auto _ : state) count = quorvel::CountConnections(QString::fromLatin1(kCensusDatabase));
  state.counters["matching"] = count;
}
BENCHMARK(BM_Census_CountConnections)->Unit(benchmark::kMillisecond)->UseRealTime();

// Mean wall time of each run by name, for the closing comparison of each list with its bare
// fetch.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find('/'));
      seconds_[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio(const char* label, const std::string& measured, const std::string& bare) const {
    const auto m = seconds_.find(measured);
    const auto b = seconds_.find(bare);
    if (m == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
    std::printf("%s / bare fetch, wall: %.2f (%.1f ms / %.1f ms) (goal <= 1.5)\n", label,
                m->second / b->second, m->second * 1e3, b->second * 1e3);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);

  quorvel::testing::ResetProgramState();
  quorvel::testing::InstallRecorder();
  quorvel_testserver::ServerOptions options;
  options.sa_password = "bench-sa";
  auto server = std::make_unique<InProcessServer>(options);
  if (!server->server()) return 1;
  g_server = server.get();
  const int existing = static_cast<int>((*server)->Databases().size());
  (*server)->AddBulkDatabases(kDatabases - existing, "bulk_db_");
  (*server)->AddBulkSessions(kMatchingSessions, "WS-MATCH", kCensusDatabase);
  (*server)->AddBulkSessions(kOtherSessions, "WS-OTHER", "other_db");
  quorvel::testing::PointSettingsAt(*server);
  if (!quorvel::OpenConnection()) {
    std::fprintf(stderr, "could not connect to the test server\n");
    return 1;
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintRatio("FillDatabaseCombo", "BM_DatabaseList_FillDatabaseCombo",
                      "BM_DatabaseList_BareOdbcFetch");
  reporter.PrintRatio("CountConnections", "BM_Census_CountConnections", "BM_Census_BareOdbcFetch");
  quorvel::testing::ResetProgramState();
  return 0;
}
