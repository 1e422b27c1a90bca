// The buffer a statement answers into under the model's lock: what goes in comes out in order
// and unchanged, across its blocks, and it rewinds and drops rows as the executor asks.

#include <gmock/gmock.h>

#include "statements/answer_buffer.h"
#include "statements/recording_sink.h"

namespace quorvel_testserver {
namespace {

using ::testing::ElementsAre;
using K = OutputEvent::Kind;

std::vector<K> Kinds(const RecordingSink& sink) {
  std::vector<K> kinds;
  for (const auto& e : sink.events()) kinds.push_back(e.kind);
  return kinds;
}

TEST(AnswerBuffer, ReplaysEveryValueInOrderAcrossBlocks) {
  AnswerBuffer buffer;
  buffer.BeginResult({{"v", ColumnType::kNVarChar, 4000, true}});
  // Rows of 3 KB: a few hundred fill the first block and go on in the next ones.
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 1000; ++i) {
    rows.push_back({std::string(3000, static_cast<char>('a' + i % 26)), int64_t{-i},
                    int64_t{INT64_MIN + i}, DateTimeValue{i, static_cast<uint32_t>(7 * i)},
                    std::monostate{}});
    buffer.Row(rows.back());
  }
  buffer.Done(DoneKind::kDone, kDoneCount, 0xC1, 1000);
  RecordingSink out;
  ASSERT_TRUE(buffer.ReplayInto(out));
  const auto replayed = out.Rows();
  ASSERT_EQ(replayed.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::get<std::string>(replayed[i][0]), std::get<std::string>(rows[i][0]));
    EXPECT_EQ(std::get<int64_t>(replayed[i][1]), std::get<int64_t>(rows[i][1]));
    EXPECT_EQ(std::get<int64_t>(replayed[i][2]), std::get<int64_t>(rows[i][2]));
    EXPECT_EQ(std::get<DateTimeValue>(replayed[i][3]).ticks, 7u * i);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(replayed[i][4]));
  }
  EXPECT_EQ(out.LastDone()->count, 1000);
}

TEST(AnswerBuffer, RewindsToAMarkAndDropsRowsWithTheirCount) {
  AnswerBuffer buffer;
  MessageInfo kept;
  kept.number = 5701;
  kept.text = "kept";
  buffer.Message(kept);
  const AnswerBuffer::Mark mark = buffer.Position();
  buffer.BeginResult({{"n", ColumnType::kInt, 4, false}});
  for (int i = 0; i < 10; ++i) buffer.Row({int64_t{i}});
  buffer.Rewind(mark);
  buffer.BeginResult({{"n", ColumnType::kInt, 4, false}});
  buffer.Row({int64_t{42}});
  buffer.Done(DoneKind::kDone, kDoneCount, 0xC1, 1);
  RecordingSink rewound;
  ASSERT_TRUE(buffer.ReplayInto(rewound));
  EXPECT_THAT(Kinds(rewound), ElementsAre(K::kMessage, K::kBeginResult, K::kRow, K::kDone));
  EXPECT_EQ(std::get<int64_t>(rewound.Rows().at(0).at(0)), 42);

  buffer.DropRows();
  buffer.NameProcedure("sp_x", 2812);
  RecordingSink dropped;
  ASSERT_TRUE(buffer.ReplayInto(dropped));
  EXPECT_THAT(Kinds(dropped), ElementsAre(K::kMessage, K::kBeginResult, K::kDone));
  EXPECT_EQ(dropped.LastDone()->count, 0);
  EXPECT_EQ(dropped.Messages().at(0).procedure, "sp_x");
}

}  // namespace
}  // namespace quorvel_testserver
