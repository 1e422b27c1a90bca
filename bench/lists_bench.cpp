// The lists the pages fill from a large server, each beside the bare client (support/
// bare_client.h) reading the same answer over a connection of its own to the same server:
//   - the User page's login list (FillLoginCombo: ReadLoginNames into cmbLogin) at 1,000,
//     100,000 and 1,000,000 logins;
//   - the database list (FillDatabaseCombo) with 10,000 databases;
//   - the census (CountConnections) over 20,000 sessions, 5,000 on the database asked about;
//   - the whole User page's load, and the opening of its login drop-down against a bare
//     QComboBox holding the same names with uniform item sizes;
//   - the peak memory growth of each load against the size of its rows.
// Runs are interleaved in random order and repeated; the closing table compares medians. CPU is
// this process's (the servers run in child processes); "faults" are minor page faults per load.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QListView>
#include <QStringListModel>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "databases/catalogue.h"
#include "databases/census.h"
#include "databases/database_combo.h"
#include "logins/user_logins.h"
#include "logins/user_page.h"
#include "logins/user_statements.h"
#include "shell/server_connection.h"
#include "support/bare_client.h"
#include "support/bench_report.h"
#include "support/bench_server.h"
#include "support/recorder_ui_services.h"

namespace {

using quorvel::bench::BareClient;
using quorvel::bench::FaultCounter;
using quorvel::bench::PeakGrowth;
using quorvel::bench::ServerChild;

constexpr int kDatabases = 10000;
constexpr int kMatchingSessions = 5000;
constexpr int kOtherSessions = 15000;
constexpr char kCensusDatabase[] = "census_target";
constexpr int kLoginCounts[] = {1000, 100000, 1000000};

// The server holding 100,000 logins, the databases and the sessions; and one a login count for
// the other sizes of the login list.
struct Servers {
  std::unique_ptr<ServerChild> main;
  std::unique_ptr<ServerChild> small;
  std::unique_ptr<ServerChild> large;
  quorvel::bench::ProgramConnections program;
  std::unique_ptr<BareClient> bare_main, bare_small, bare_large;

  const ServerChild& ForLogins(int logins) const {
    return logins == 1000 ? *small : logins == 1000000 ? *large : *main;
  }
  BareClient& BareForLogins(int logins) const {
    return logins == 1000 ? *bare_small : logins == 1000000 ? *bare_large : *bare_main;
  }
};
Servers* g_servers = nullptr;

// The row data of one answer, as the bare client counts it, in MB.
double RowMegabytes(BareClient& bare, const QString& statement) {
  return bare.Run(statement, true).row_bytes / 1e6;
}

void BM_LoginList_Bare(benchmark::State& state) {
  BareClient& bare = g_servers->BareForLogins(static_cast<int>(state.range(0)));
  const QString query = quorvel::LoginQuery();
  int64_t rows = 0;
  {
    FaultCounter faults(state);
    for (auto _ : state) rows = bare.Run(query).rows;
  }
  if (rows < 0) state.SkipWithError("the login query failed");
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_LoginList_Program(benchmark::State& state) {
  const int logins = static_cast<int>(state.range(0));
  g_servers->program.Use(g_servers->ForLogins(logins));
  quorvel::frmUser page;
  auto* combo = page.findChild<QComboBox*>(QStringLiteral("cmbLogin"));
  {
    FaultCounter faults(state);
    for (auto _ : state) page.FillLoginCombo();
  }
  state.counters["rows"] = combo->count();
  if (combo->count() < logins) state.SkipWithError("the login list is short");
}

void BM_DatabaseList_Bare(benchmark::State& state) {
  int64_t rows = 0;
  {
    FaultCounter faults(state);
    for (auto _ : state) rows = g_servers->bare_main->Run(QStringLiteral("sp_databases")).rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_DatabaseList_Program(benchmark::State& state) {
  g_servers->program.Use(*g_servers->main);
  QComboBox combo;
  combo.setObjectName(QStringLiteral("cmbBase"));
  {
    FaultCounter faults(state);
    for (auto _ : state) quorvel::FillDatabaseCombo(&combo, quorvel::ReselectRule::kBasePage);
  }
  state.counters["rows"] = combo.count();
  if (combo.count() < kDatabases) state.SkipWithError("the database list is short");
}

void BM_Census_Bare(benchmark::State& state) {
  int64_t rows = 0;
  {
    FaultCounter faults(state);
    for (auto _ : state) rows = g_servers->bare_main->Run(QStringLiteral("EXEC sp_who ")).rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_Census_Program(benchmark::State& state) {
  g_servers->program.Use(*g_servers->main);
  int count = 0;
  {
    FaultCounter faults(state);
    for (auto _ : state) {
      const quorvel::Result<int16_t> census =
          quorvel::CountConnections(QString::fromLatin1(kCensusDatabase));
      count = census.ok() ? census.value() : -1;
    }
  }
  state.counters["matching"] = count;
  if (count != kMatchingSessions) state.SkipWithError("the census counted wrong");
}

// Both answers the User page reads, through the bare client.
void BM_UserPage_Bare(benchmark::State& state) {
  const QString query = quorvel::LoginQuery();
  FaultCounter faults(state);
  for (auto _ : state) {
    g_servers->bare_main->Run(QStringLiteral("sp_databases"));
    g_servers->bare_main->Run(query);
  }
}

// The page as the main window opens it: created, loaded (both lists filled), shown, closed.
void BM_UserPage_Program(benchmark::State& state) {
  g_servers->program.Use(*g_servers->main);
  FaultCounter faults(state);
  for (auto _ : state) {
    auto page = std::make_unique<quorvel::frmUser>();
    page->Load();
    page->show();
    QApplication::processEvents();
  }
}

// Opening and closing a login drop-down of 100,000 entries.
void OpenDropDown(benchmark::State& state, QComboBox* combo) {
  FaultCounter faults(state);
  for (auto _ : state) {
    combo->showPopup();
    QApplication::processEvents();
    combo->hidePopup();
    QApplication::processEvents();
  }
  state.counters["entries"] = combo->count();
}

void BM_LoginDropDown_Program(benchmark::State& state) {
  g_servers->program.Use(*g_servers->main);
  quorvel::frmUser page;
  page.Load();
  page.show();
  QApplication::processEvents();
  OpenDropDown(state, page.findChild<QComboBox*>(QStringLiteral("cmbLogin")));
}

void BM_LoginDropDown_Bare(benchmark::State& state) {
  g_servers->program.Use(*g_servers->main);
  // The same place, size and font as the page's list, and the same names.
  quorvel::frmUser page;
  auto* model = new QStringListModel(quorvel::ReadLoginNames().toStringList(), &page);
  QComboBox* pages_combo = page.findChild<QComboBox*>(QStringLiteral("cmbLogin"));
  auto* combo = new QComboBox(pages_combo->parentWidget());
  combo->setGeometry(pages_combo->geometry());
  combo->setFont(pages_combo->font());
  pages_combo->hide();
  combo->setModel(model);
  static_cast<QListView*>(combo->view())->setUniformItemSizes(true);
  page.show();
  QApplication::processEvents();
  OpenDropDown(state, combo);
}

// One load of a list from a cold start: its peak growth against its row data.
template <typename Load>
void MeasurePeak(benchmark::State& state, double row_megabytes, Load load) {
  for (auto _ : state) {
    const PeakGrowth peak;
    load();
    state.counters["peak_MB"] = peak.Bytes() / 1e6;
  }
  state.counters["row_MB"] = row_megabytes;
}

void BM_LoginList_Memory(benchmark::State& state) {
  g_servers->program.Use(*g_servers->main);
  quorvel::frmUser page;
  MeasurePeak(state, RowMegabytes(*g_servers->bare_main, quorvel::LoginQuery()),
              [&] { page.FillLoginCombo(); });
}

void BM_DatabaseList_Memory(benchmark::State& state) {
  g_servers->program.Use(*g_servers->main);
  QComboBox combo;
  MeasurePeak(state, RowMegabytes(*g_servers->bare_main, QStringLiteral("sp_databases")),
              [&] { quorvel::FillDatabaseCombo(&combo, quorvel::ReselectRule::kBasePage); });
}

void BM_Census_Memory(benchmark::State& state) {
  g_servers->program.Use(*g_servers->main);
  MeasurePeak(state, RowMegabytes(*g_servers->bare_main, QStringLiteral("EXEC sp_who ")),
              [&] { benchmark::DoNotOptimize(quorvel::CountConnections(kCensusDatabase)); });
}

void BM_UserPage_Memory(benchmark::State& state) {
  g_servers->program.Use(*g_servers->main);
  const double rows = RowMegabytes(*g_servers->bare_main, QStringLiteral("sp_databases")) +
                      RowMegabytes(*g_servers->bare_main, quorvel::LoginQuery());
  std::unique_ptr<quorvel::frmUser> page;
  MeasurePeak(state, rows, [&] {
    page = std::make_unique<quorvel::frmUser>();
    page->Load();
    page->show();
    QApplication::processEvents();
  });
}

void RegisterAll() {
  auto timed = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
  };
  for (int logins : kLoginCounts) {
    // A size whose server was not started is left out.
    if ((logins == 1000 && !g_servers->small) || (logins == 1000000 && !g_servers->large)) {
      continue;
    }
    timed(benchmark::RegisterBenchmark("BM_LoginList_Bare", BM_LoginList_Bare)->Arg(logins));
    timed(benchmark::RegisterBenchmark("BM_LoginList_Program", BM_LoginList_Program)->Arg(logins));
  }
  timed(benchmark::RegisterBenchmark("BM_DatabaseList_Bare", BM_DatabaseList_Bare));
  timed(benchmark::RegisterBenchmark("BM_DatabaseList_Program", BM_DatabaseList_Program));
  timed(benchmark::RegisterBenchmark("BM_Census_Bare", BM_Census_Bare));
  timed(benchmark::RegisterBenchmark("BM_Census_Program", BM_Census_Program));
  timed(benchmark::RegisterBenchmark("BM_UserPage_Bare", BM_UserPage_Bare));
  timed(benchmark::RegisterBenchmark("BM_UserPage_Program", BM_UserPage_Program));
  timed(benchmark::RegisterBenchmark("BM_LoginDropDown_Bare", BM_LoginDropDown_Bare));
  timed(benchmark::RegisterBenchmark("BM_LoginDropDown_Program", BM_LoginDropDown_Program));
  for (auto* memory :
       {benchmark::RegisterBenchmark("BM_LoginList_Memory", BM_LoginList_Memory),
        benchmark::RegisterBenchmark("BM_DatabaseList_Memory", BM_DatabaseList_Memory),
        benchmark::RegisterBenchmark("BM_Census_Memory", BM_Census_Memory),
        benchmark::RegisterBenchmark("BM_UserPage_Memory", BM_UserPage_Memory)}) {
    memory->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = quorvel::bench::WithDefaultFlags(argc, argv);
  int arg_count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&arg_count, args.data());
  // The servers a run needs, forked before anything starts a thread.
  const std::string filter = benchmark::GetBenchmarkFilter();
  auto wants = [&](int logins) {
    if (filter.empty() || filter == "all") return true;
    const bool negative = filter[0] == '-';
    const std::regex pattern(negative ? filter.substr(1) : filter);
    // As the names are registered, with the suffixes of their timers.
    const std::string arg = "/" + std::to_string(logins) + "/process_time/real_time";
    const bool named = std::regex_search("BM_LoginList_Bare" + arg, pattern) ||
                       std::regex_search("BM_LoginList_Program" + arg, pattern);
    return negative ? !named : named;
  };
  Servers servers;
  quorvel::bench::ServerContents contents;
  contents.logins = 100000;
  contents.databases = kDatabases;
  contents.matching_sessions = kMatchingSessions;
  contents.other_sessions = kOtherSessions;
  contents.census_database = kCensusDatabase;
  servers.main = ServerChild::Start(contents);
  if (wants(1000)) servers.small = ServerChild::Start({.logins = 1000});
  if (wants(1000000)) servers.large = ServerChild::Start({.logins = 1000000});
  if (!servers.main) {
    std::fprintf(stderr, "the test server did not start\n");
    return 1;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(arg_count, args.data());
  QApplication::setQuitOnLastWindowClosed(false);
  quorvel::testing::InstallRecorder();

  for (const auto* server : {servers.main.get(), servers.small.get(), servers.large.get()}) {
    if (server && !servers.program.Add(*server)) {
      std::fprintf(stderr, "the program could not connect to the test server\n");
      return 1;
    }
  }
  servers.bare_main = std::make_unique<BareClient>(*servers.main);
  if (servers.small) servers.bare_small = std::make_unique<BareClient>(*servers.small);
  if (servers.large) servers.bare_large = std::make_unique<BareClient>(*servers.large);
  g_servers = &servers;

  RegisterAll();
  quorvel::bench::RatioReporter reporter;
  for (int logins : kLoginCounts) {
    const std::string arg = "/" + std::to_string(logins);
    reporter.Compare("login list, " + std::to_string(logins) + " logins",
                     "BM_LoginList_Program" + arg, "BM_LoginList_Bare" + arg, 1.15);
  }
  reporter.Compare("database list, 10,000 databases", "BM_DatabaseList_Program",
                   "BM_DatabaseList_Bare", 1.15);
  reporter.Compare("census, 20,000 sessions", "BM_Census_Program", "BM_Census_Bare", 1.15);
  reporter.Compare("User page load", "BM_UserPage_Program", "BM_UserPage_Bare", 0);
  reporter.Compare("login drop-down / bare QComboBox", "BM_LoginDropDown_Program",
                   "BM_LoginDropDown_Bare", 0);
  reporter.Memory("login list memory", "BM_LoginList_Memory", 1.5);
  // A small answer: its block buffers and cells weigh more than its few bytes of names.
  reporter.Memory("database list memory", "BM_DatabaseList_Memory", 0);
  reporter.Memory("census memory", "BM_Census_Memory", 1.5);
  reporter.Memory("User page load memory", "BM_UserPage_Memory", 1.5);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintSummary();
  g_servers = nullptr;
  quorvel::ResetServerConnectionForTest();
  return 0;
}
