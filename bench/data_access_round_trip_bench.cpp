// Our data-access layer next to bare ODBC calls doing the same work, in the same run, against an
// in-process test server: short round trips (ExecuteCommand, QueryScalar) and one large answer
// (sp_databases with 10,000 databases).

#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <QString>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "shell/app_settings.h"
#include "shell/connection_string.h"
#include "shell/server_connection.h"
#include "support/server_fixture.h"

namespace {

using quorvel::testing::InProcessServer;

constexpr int kBulkDatabases = 10'000;

InProcessServer& Server() {
  static InProcessServer* server = [] {
    auto* s = new InProcessServer();
    if (!s->server()) {
      std::fprintf(stderr, "the test server did not start\n");
      std::exit(1);
    }
    return s;
  }();
  return *server;
}

void ConnectLayer() {
  if (quorvel::ServerConnection() && quorvel::ServerConnection()->IsOpen()) return;
  quorvel::testing::PointSettingsAt(Server());
  if (!quorvel::OpenConnection()) {
    std::fprintf(stderr, "OpenConnection failed\n");
    std::exit(1);
  }
}

// The same connection made with nothing but ODBC calls.
class BareOdbc {
 public:
  BareOdbc() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    quorvel::AppSettingsRecord settings;
    settings.AdminLogin = "sa";
    settings.AdminPassword = Server().SaPassword();
    settings.ServerName = Server().DataSource();
    const QString odbc =
        quorvel::MapToOdbcConnectionString(quorvel::BuildConnectionString(settings)).value();
    std::u16string text = odbc.toStdU16String();
    const SQLRETURN ret = SQLDriverConnectW(dbc_, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()),
                                            static_cast<SQLSMALLINT>(text.size()), nullptr, 0,
                                            nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(ret)) {
      std::fprintf(stderr, "bare ODBC connect failed\n");
      std::exit(1);
    }
  }
  ~BareOdbc() {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  // Runs the text and reads every result, every row and every column as text, keeping the
  // values of the first result like a client-side record set does.
  int64_t Run(const char16_t* text, std::vector<std::u16string>* values = nullptr) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(90), 0);
    SQLRETURN ret = SQLExecDirectW(
        stmt, const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(text)), SQL_NTS);
    int64_t cells = 0;
    SQLWCHAR buffer[1024];
    while (SQL_SUCCEEDED(ret)) {
      SQLSMALLINT columns = 0;
      SQLNumResultCols(stmt, &columns);
      if (columns > 0) {
        while (SQL_SUCCEEDED(SQLFetch(stmt))) {
          for (SQLSMALLINT c = 1; c <= columns; ++c) {
            SQLLEN indicator = 0;
            SQLGetData(stmt, c, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
            if (values && indicator >= 0) {
              values->emplace_back(reinterpret_cast<const char16_t*>(buffer),
                                   static_cast<size_t>(indicator) / 2);
            }
            ++cells;
          }
        }
      } else {
        SQLLEN count = -1;
        SQLRowCount(stmt, &count);
      }
      ret = SQLMoreResults(stmt);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return cells;
  }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
};

BareOdbc& Bare() {
  static BareOdbc* bare = new BareOdbc();
  return *bare;
}

void BM_Layer_QueryScalar(benchmark::State& state) {
  ConnectLayer();
  for (auto _ : state) {
    QString query = QStringLiteral("SELECT @@servername");
    benchmark::DoNotOptimize(quorvel::QueryScalar(query));
  }
}
BENCHMARK(BM_Layer_QueryScalar)->UseRealTime();

void BM_Bare_QueryScalar(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::u16string> values;
    Bare().Run(u"SELECT @@servername", &values);
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_Bare_QueryScalar)->UseRealTime();

void BM_Layer_ExecuteCommand(benchmark::State& state) {
  ConnectLayer();
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::ExecuteCommand("SET NOCOUNT ON"));
}
BENCHMARK(BM_Layer_ExecuteCommand)->UseRealTime();

void BM_Bare_ExecuteCommand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Bare().Run(u"SET NOCOUNT ON"));
}
BENCHMARK(BM_Bare_ExecuteCommand)->UseRealTime();

void AddBulkOnce() {
  static bool added = [] {
    Server()->AddBulkDatabases(kBulkDatabases, "bulk_db_");
    return true;
  }();
  (void)added;
}

void BM_Layer_FetchLargeResult(benchmark::State& state) {
  ConnectLayer();
  AddBulkOnce();
  int64_t rows = 0;
  for (auto _ : state) {
    auto result = quorvel::ServerConnection()->Execute("sp_databases");
    if (!result) {
      state.SkipWithError("sp_databases failed");
      break;
    }
    rows = (*result)->RecordCount();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Layer_FetchLargeResult)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Bare_FetchLargeResult(benchmark::State& state) {
  AddBulkOnce();
  int64_t cells = 0;
  for (auto _ : state) {
    std::vector<std::u16string> names;
    cells = Bare().Run(u"sp_databases", &names);
    benchmark::DoNotOptimize(names);
  }
  state.counters["rows"] = static_cast<double>(cells / 3);
}
BENCHMARK(BM_Bare_FetchLargeResult)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
