// Opening the User page on a server with 100,000 logins and 10,000 databases, beside the bare
// ODBC fetch of the same two answers over a connection of its own. After the runs it prints the
// ratios of the two mean times (wall and CPU) and the page's memory growth against the size of
// the rows. The server runs in a child process, so the time and memory measured here are the
// client's alone.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <cstdio>
#include <memory>
#include <string>

#include "logins/user_page.h"
#include "logins/user_statements.h"
#include "shell/app_settings.h"
#include "shell/connection_string.h"
#include "shell/server_connection.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace {

constexpr int kLogins = 100000;
// QUORVEL_BENCH_DATABASES changes it, to see the page against a server that answers faster.
const int kDatabases = qEnvironmentVariableIsSet("QUORVEL_BENCH_DATABASES")
                           ? qEnvironmentVariableIntValue("QUORVEL_BENCH_DATABASES")
                           : 10000;

constexpr char kSaPassword[] = "bench-Pw1";

double g_bare_seconds = 0;  // mean wall time per iteration
double g_page_seconds = 0;
double g_bare_cpu_seconds = 0;  // mean CPU time of this process per iteration
double g_page_cpu_seconds = 0;
double g_row_bytes = 0;  // data bytes of one fetch of both answers, as the driver gives them
int64_t g_rows = 0;

// The bare fetch: every row and every column of one answer with SQLFetch and SQLGetData into
// fixed buffers, nothing kept. Returns the rows; adds the fetched bytes to *bytes.
int64_t FetchAll(SQLHDBC dbc, const QString& statement, double* bytes) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return -1;
  int64_t rows = 0;
  SQLRETURN ret = SQLExecDirectW(
      stmt, reinterpret_cast<SQLWCHAR*>(const_cast<ushort*>(statement.utf16())), SQL_NTS);
  if (!SQL_SUCCEEDED(ret)) {
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return -1;
  }
  do {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    if (columns == 0) continue;
    std::vector<SQLSMALLINT> types(columns + 1);
    for (SQLSMALLINT c = 1; c <= columns; ++c) {
      SQLWCHAR name[256];
      SQLSMALLINT name_length = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLDescribeColW(stmt, c, name, 256, &name_length, &types[c], &size, &digits, &nullable);
    }
    while (SQL_SUCCEEDED(SQLFetch(stmt))) {
      ++rows;
      for (SQLSMALLINT c = 1; c <= columns; ++c) {
        SQLLEN indicator = 0;
        switch (types[c]) {
          case SQL_TINYINT:
          case SQL_SMALLINT:
          case SQL_INTEGER:
          case SQL_BIGINT:
          case SQL_BIT: {
            SQLBIGINT number = 0;
            SQLGetData(stmt, c, SQL_C_SBIGINT, &number, sizeof number, &indicator);
            if (indicator != SQL_NULL_DATA) *bytes += 4;
            break;
          }
          case SQL_TYPE_TIMESTAMP:
          case SQL_DATETIME: {
            SQL_TIMESTAMP_STRUCT ts;
            SQLGetData(stmt, c, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &indicator);
            if (indicator != SQL_NULL_DATA) *bytes += 8;
            break;
          }
          default: {
            char buffer[2048];
            SQLGetData(stmt, c, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
            if (indicator > 0) *bytes += static_cast<double>(indicator);
            break;
          }
        }
      }
    }
  } while (SQL_SUCCEEDED(SQLMoreResults(stmt)));
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return rows;
}

void BM_BareOdbcFetch(benchmark::State& state) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  const auto odbc =
      quorvel::MapToOdbcConnectionString(quorvel::BuildConnectionString(quorvel::AppSettings()));
  if (!odbc.ok()) {
    state.SkipWithError("no ODBC connection string");
    return;
  }
  SQLRETURN ret = SQLDriverConnectW(
      dbc, nullptr, reinterpret_cast<SQLWCHAR*>(const_cast<ushort*>(odbc.value().utf16())), SQL_NTS,
      nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(ret)) {
    state.SkipWithError("the bare ODBC connection did not open");
    return;
  }
  const QString login_query = quorvel::LoginQuery();
  int64_t rows = 0;
  double bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    rows = FetchAll(dbc, QStringLiteral("sp_databases"), &bytes);
    rows += FetchAll(dbc, login_query, &bytes);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["row_MB"] = bytes / 1e6;
  g_rows = rows;
  g_row_bytes = bytes;
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

// The same two answers through the program's data layer into record sets, for telling the
// layer's share of the page's cost from the page's own.
void BM_DataLayerFetch(benchmark::State& state) {
  const QString login_query = quorvel::LoginQuery();
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (const QString& statement : {QStringLiteral("sp_databases"), login_query}) {
      auto answer = quorvel::ServerConnection()->Execute(statement);
      if (!answer.ok()) {
        state.SkipWithError("the data layer's fetch failed");
        return;
      }
      rows += (*answer)->RecordCount();
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The page as the main window opens it: created, loaded (both lists filled), shown, closed.
void BM_UserPageLoad(benchmark::State& state) {
  int entries = 0;
  for (auto _ : state) {
    auto page = std::make_unique<quorvel::frmUser>();
    page->Load();
    page->show();
    QApplication::processEvents();
    entries = page->findChild<QComboBox*>("cmbLogin")->count() +
              page->findChild<QComboBox*>("cmbBase")->count();
    state.PauseTiming();
    page.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = entries;
}

// /proc/self/status values in bytes (VmRSS, VmHWM).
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

// Bytes the allocator has handed out and not had back.
double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Peak growth of the resident size over one opening of the page, after a warm-up, and what the
// open page keeps: resident size and the heap in use.
void BM_UserPageLoadMemory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");  // resets the peak
    clear.close();
    const double before = ProcStatusBytes("VmRSS:");
    const double heap_before = HeapInUse();
    state.ResumeTiming();
    auto page = std::make_unique<quorvel::frmUser>();
    page->Load();
    page->show();
    QApplication::processEvents();
    state.PauseTiming();
    const double peak = ProcStatusBytes("VmHWM:") - before;
    malloc_trim(0);
    const double retained = ProcStatusBytes("VmRSS:") - before;
    state.counters["peak_growth_MB"] = peak / 1e6;
    state.counters["retained_MB"] = retained / 1e6;
    const double heap_kept = HeapInUse() - heap_before;
    state.counters["heap_kept_MB"] = heap_kept / 1e6;
    if (g_row_bytes > 0) {
      state.counters["peak_per_row_bytes"] = peak / g_row_bytes;
      state.counters["retained_per_row_bytes"] = retained / g_row_bytes;
      state.counters["heap_kept_per_row_bytes"] = heap_kept / g_row_bytes;
    }
    page.reset();
    state.ResumeTiming();
  }
}

// Keeps the mean time of each run for the closing comparison.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const double cpu = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      const std::string name = run.benchmark_name();
      if (name.rfind("BM_BareOdbcFetch", 0) == 0) {
        // Mean over the runs before and after the page's, so drift in the run counts for both.
        g_bare_seconds = (g_bare_seconds * bare_runs_ + seconds) / (bare_runs_ + 1);
        g_bare_cpu_seconds = (g_bare_cpu_seconds * bare_runs_ + cpu) / (bare_runs_ + 1);
        ++bare_runs_;
      }
      if (name.rfind("BM_UserPageLoad/", 0) == 0 || name == "BM_UserPageLoad") {
        g_page_seconds = seconds;
        g_page_cpu_seconds = cpu;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  int bare_runs_ = 0;
};

}  // namespace

BENCHMARK(BM_BareOdbcFetch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(3);
BENCHMARK(BM_DataLayerFetch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(3);
BENCHMARK(BM_UserPageLoad)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(3);
BENCHMARK(BM_BareOdbcFetch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(3);
BENCHMARK(BM_UserPageLoadMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

namespace {

// The test server with the bulk records, in a child process forked before this process starts
// any thread. It ends when the pipe from the parent closes.
struct ServerChild {
  pid_t pid = -1;
  uint16_t port = 0;
  int keep_alive = -1;  // the parent's end of the pipe; closing it stops the child
};

ServerChild StartServerChild() {
  int ready[2];
  int alive[2];
  if (pipe(ready) != 0 || pipe(alive) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(alive[1]);
    {
      quorvel_testserver::ServerOptions options;
      options.sa_password = kSaPassword;
      quorvel::testing::InProcessServer server(options);
      if (server.server() == nullptr) _exit(1);
      std::fprintf(stderr, "adding %d logins and %d databases...\n", kLogins, kDatabases);
      server->AddBulkLogins(kLogins, "bulk_login_");
      server->AddBulkDatabases(kDatabases, "bulk_db_");
      const uint16_t port = server.port();
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      char byte;
      while (read(alive[0], &byte, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(ready[1]);
  close(alive[0]);
  ServerChild child;
  child.pid = pid;
  child.keep_alive = alive[1];
  if (pid < 0 || read(ready[0], &child.port, sizeof child.port) != sizeof child.port) {
    child.port = 0;
  }
  close(ready[0]);
  return child;
}

void StopServerChild(const ServerChild& child) {
  if (child.keep_alive >= 0) close(child.keep_alive);
  if (child.pid > 0) waitpid(child.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const ServerChild child = StartServerChild();
  if (child.port == 0) {
    std::fprintf(stderr, "the test server did not start\n");
    StopServerChild(child);
    return 1;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  benchmark::Initialize(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  quorvel::testing::InstallRecorder();

  quorvel::AppSettingsRecord& settings = quorvel::AppSettings();
  settings.ServerName = QStringLiteral("127.0.0.1,%1").arg(child.port);
  settings.AdminLogin = QStringLiteral("sa");
  settings.AdminPassword = QString::fromLatin1(kSaPassword);
  settings.UserLogin = QStringLiteral("tevra_prog");
  settings.CommandTimeout = 0;
  int status = 1;
  if (quorvel::OpenConnection()) {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    status = 0;
  }
  benchmark::Shutdown();
  if (g_bare_seconds > 0 && g_page_seconds > 0) {
    std::printf(
        "rows %lld, row data %.1f MB; page load / bare fetch: wall %.2f, CPU of this process "
        "%.2f (%.0f ms / %.0f ms) (goal <= 1.5)\n",
        static_cast<long long>(g_rows), g_row_bytes / 1e6, g_page_seconds / g_bare_seconds,
        g_page_cpu_seconds / g_bare_cpu_seconds, g_page_cpu_seconds * 1e3,
        g_bare_cpu_seconds * 1e3);
  }
  quorvel::ResetServerConnectionForTest();
  StopServerChild(child);
  return status;
}
