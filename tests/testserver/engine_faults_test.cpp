// Fault injection as the engine applies it: fail, delay (ended by a cancel), a forced count and
// a dropped connection, once or until cleared.

#include <gmock/gmock.h>

#include <thread>

#include "engine_test_fixture.h"

namespace quorvel_testserver {
namespace {

using ::testing::ElementsAre;

// A sink whose client cancels after a while, as ATTENTION would.
class CancellingSink : public RecordingSink {
 public:
  explicit CancellingSink(std::chrono::milliseconds after)
      : deadline_(std::chrono::steady_clock::now() + after) {}
  bool Cancelled() override { return std::chrono::steady_clock::now() >= deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

TEST_F(EngineTest, FailFaultAnswersItsErrorsOnceOrUntilCleared) {
  Fault fault;
  fault.pattern = "SP_DATABASES";
  fault.error_number = 50001;
  fault.error_text = "injected";
  fault.extra_errors = {{3013, "second"}};
  engine_->InjectFault(fault);
  RecordingSink failed = Run("EXEC sp_databases");
  EXPECT_THAT(Numbers(failed), ElementsAre(50001, 3013));
  EXPECT_EQ(failed.Messages()[0].text, "injected");
  EXPECT_TRUE(failed.Rows().empty());
  EXPECT_TRUE(failed.LastDone()->done_status & kDoneError);
  EXPECT_EQ(Run("EXEC sp_databases").Rows().size(), 6u);

  fault.once = false;
  fault.pattern = "backup";
  fault.extra_errors.clear();
  engine_->InjectFault(fault);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(Numbers(Run("BACKUP DATABASE pubs TO DISK = 'a.bak'")), ElementsAre(50001));
  }
  engine_->ClearFaults();
  EXPECT_THAT(Numbers(Run("BACKUP DATABASE pubs TO DISK = 'a.bak'")),
              ElementsAre(4035, 4035, 3014));
}

TEST_F(EngineTest, DelayFaultEndsEarlyWhenTheClientCancels) {
  Fault fault;
  fault.pattern = "sp_who";
  fault.action = FaultAction::kDelay;
  fault.delay_ms = 60000;
  engine_->InjectFault(fault);
  CancellingSink sink(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  engine_->ExecuteBatch(session_, "EXEC sp_who ", sink);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(sink.events().empty());
  // The next statement runs normally.
  EXPECT_FALSE(Run("EXEC sp_who ").Rows().empty());

  fault.delay_ms = 30;
  engine_->InjectFault(fault);
  EXPECT_FALSE(Run("EXEC sp_who ").Rows().empty());
}

TEST_F(EngineTest, CountFaultReportsItsCountAtTheEndOfTheAnswer) {
  Fault fault;
  fault.pattern = "sp_detach_db";
  fault.action = FaultAction::kReportCount;
  fault.row_count = 0;
  engine_->InjectFault(fault);
  RecordingSink sink = Run("sp_detach_db 'pubs'");
  EXPECT_FALSE(engine_->FindDatabase("pubs"));
  const OutputEvent* done = sink.LastDone();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->done_kind, DoneKind::kDone);
  EXPECT_EQ(done->done_status, kDoneCount);
  EXPECT_EQ(done->count, 0);

  fault.pattern = "sp_addlogin";
  fault.row_count = 7;
  engine_->InjectFault(fault);
  RecordingSink rpc =
      Rpc("sp_addlogin", {{"@loginame", std::string("c")}, {"@passwd", std::string("p")}});
  EXPECT_EQ(rpc.LastDone()->done_kind, DoneKind::kDoneProc);
  EXPECT_EQ(rpc.LastDone()->done_status, kDoneCount);
  EXPECT_EQ(rpc.LastDone()->count, 7);
}

TEST_F(EngineTest, EmptyResultFaultKeepsTheColumnsAndLeavesOutTheRows) {
  const RecordingSink normal = Run("sp_databases");
  Fault fault;
  fault.pattern = "sp_databases";
  fault.action = FaultAction::kEmptyResult;
  for (int i = 0; i < 2; ++i) engine_->InjectFault(fault);
  // The batch spells the procedure in capitals: patterns match without regard to case.
  for (const RecordingSink& sink : {Run("EXEC SP_DATABASES"), Rpc("master.dbo.sp_databases", {})}) {
    ASSERT_FALSE(sink.events().empty());
    EXPECT_EQ(sink.events()[0].kind, OutputEvent::Kind::kBeginResult);
    EXPECT_EQ(sink.events()[0].columns.size(), normal.events()[0].columns.size());
    EXPECT_TRUE(sink.Rows().empty());
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_FALSE(sink.LastDone()->done_status & kDoneError);
  }
  EXPECT_EQ(Run("sp_databases").Rows().size(), 6u);  // once each

  // A query's count goes with its rows.
  fault.pattern = "select";
  engine_->InjectFault(fault);
  const RecordingSink select = Run("SELECT name FROM master.dbo.sysdatabases");
  EXPECT_TRUE(select.Rows().empty());
  EXPECT_EQ(select.LastDone()->done_status, kDoneCount);
  EXPECT_EQ(select.LastDone()->count, 0);
}

TEST_F(EngineTest, DropFaultClosesWithoutAnAnswer) {
  Fault fault;
  fault.pattern = "select";
  fault.action = FaultAction::kDropConnection;
  engine_->InjectFault(fault);
  RecordingSink sink = Run("SELECT @@servername");
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].kind, OutputEvent::Kind::kDrop);
}

TEST_F(EngineTest, ManySessionsAtOnceEachGetTheirWholeAnswer) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SessionContext session = OpenAs("sa", "secret");
      for (int i = 0; i < 20; ++i) {
        RecordingSink sink;
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        engine_->ExecuteBatch(session, "EXEC sp_addlogin N'" + name + "', N'pw'", sink);
        RecordingSink list;
        engine_->ExecuteBatch(session, "sp_databases", list);
        if (sink.Messages().size() != 1 || list.Rows().size() != 6) ++failures;
      }
      engine_->CloseSession(session.spid);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(engine_->Logins().size(), 2u + kThreads * 20);
  EXPECT_EQ(engine_->ClientSessionCount(), 1);
}

}  // namespace
}  // namespace quorvel_testserver
