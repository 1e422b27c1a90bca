// The storage behind record sets and long name lists: values across chunk and page boundaries,
// null apart from empty, values longer than a chunk, integers that need more bytes part-way
// through a page, memory kept for reuse within its bound, and lists that share their texts.

#include "shell/value_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "shell/text_list.h"
#include "shell/text_list_model.h"
#include "support/qstring_print.h"

namespace quorvel {
namespace {

std::u16string Text(const PackedValues<char16_t>& values, size_t i) {
  return std::u16string(values.Data(i), values.Length(i));
}

// Values of every length class in a pattern that ends chunks part-way through a value.
std::u16string Value(size_t i) {
  if (i % 97 == 0) return std::u16string();  // empty, not null
  return std::u16string(1 + (i * 37) % 700, static_cast<char16_t>(u'a' + i % 26));
}

TEST(PackedValuesTest, ManyValuesOverManyChunksAndPagesReadBackExactly) {
  PackedValues<char16_t> values;
  constexpr size_t kCount = 20000;  // several pages of cells, hundreds of chunks
  for (size_t i = 0; i < kCount; ++i) {
    if (i % 13 == 0) {
      values.AppendNull();
    } else {
      const std::u16string v = Value(i);
      values.Append(v.data(), v.size());
    }
  }
  ASSERT_EQ(values.size(), kCount);
  EXPECT_TRUE(values.HasNulls());
  for (size_t i = 0; i < kCount; ++i) {
    const char16_t* data = nullptr;
    size_t length = 99;
    const bool present = values.Get(i, &data, &length);
    if (i % 13 == 0) {
      EXPECT_TRUE(values.IsNull(i)) << i;
      EXPECT_FALSE(present) << i;
      EXPECT_EQ(values.Length(i), 0u) << i;
    } else {
      EXPECT_FALSE(values.IsNull(i)) << i;
      ASSERT_TRUE(present) << i;
      EXPECT_NE(data, nullptr) << i;  // an empty value is an empty text, not a missing one
      EXPECT_EQ(std::u16string(data, length), Value(i)) << i;
    }
  }
}

TEST(PackedValuesTest, ValuesLongerThanAChunkOrThanACellCanSayKeepTheirLength) {
  PackedValues<char> values;
  const std::vector<size_t> lengths = {
      5,
      64 * 1024,                  // exactly a chunk
      64 * 1024 + 1,              // one unit more: memory of its own
      3,                          // goes on after the long one
      (size_t{1} << 24) + 12345,  // longer than a cell's length field
      0,
      7,
  };
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::string value(lengths[i], static_cast<char>('A' + i));
    if (!value.empty()) value.back() = '#';
    values.Append(value.data(), value.size());
  }
  for (size_t i = 0; i < lengths.size(); ++i) {
    ASSERT_EQ(values.Length(i), lengths[i]) << i;
    if (lengths[i] == 0) continue;
    EXPECT_EQ(values.Data(i)[0], lengths[i] == 1 ? '#' : static_cast<char>('A' + i)) << i;
    EXPECT_EQ(values.Data(i)[lengths[i] - 1], '#') << i;
  }
  EXPECT_FALSE(values.HasNulls());
}

TEST(PackedValuesTest, BlocksStopBeforeAValueTooLongForItsElement) {
  PackedValues<char16_t> values;
  // Three elements of four units each; indicators in bytes, -1 for null.
  const char16_t elements[] = u"abc\0de\0\0xyzw";
  const long indicators[] = {6, -1, 4, 0};
  EXPECT_EQ(values.AppendBlock(elements, 4, indicators, -1L, 6L, 4), 4u);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(Text(values, 0), u"abc");
  EXPECT_TRUE(values.IsNull(1));
  EXPECT_EQ(Text(values, 2), u"xy");
  EXPECT_FALSE(values.IsNull(3));
  EXPECT_EQ(values.Length(3), 0u);

  const long too_long[] = {2, 8, 2};
  EXPECT_EQ(values.AppendBlock(elements, 4, too_long, -1L, 6L, 3), 1u);
  const long negative[] = {-4};
  EXPECT_EQ(values.AppendBlock(elements, 4, negative, -1L, 6L, 1), 0u);
  EXPECT_EQ(values.size(), 5u);
}

// Blocks of equal values that end a chunk exactly, and some that cross one, across pages.
TEST(PackedValuesTest, BlocksThatFillChunksToTheirEnd) {
  for (const size_t units : {size_t{16}, size_t{24}, size_t{1}}) {
    SCOPED_TRACE(units);
    PackedValues<char16_t> values;
    std::vector<char16_t> block(256 * units);
    std::vector<long> indicators(256, static_cast<long>(units * sizeof(char16_t)));
    for (size_t n = 0; n < 40; ++n) {
      for (size_t r = 0; r < 256; ++r) {
        for (size_t u = 0; u < units; ++u)
          block[r * units + u] = static_cast<char16_t>(u'A' + (n * 256 + r) % 26);
      }
      indicators[n % 256] = n % 3 == 0 ? -1 : static_cast<long>(units * sizeof(char16_t));
      ASSERT_EQ(values.AppendBlock(block.data(), units, indicators.data(), -1L, 4000L, 256), 256u);
      indicators[n % 256] = static_cast<long>(units * sizeof(char16_t));
    }
    ASSERT_EQ(values.size(), 40u * 256);
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t n = i / 256, r = i % 256;
      if (r == n % 256 && n % 3 == 0) {
        EXPECT_TRUE(values.IsNull(i)) << i;
        continue;
      }
      ASSERT_EQ(Text(values, i), std::u16string(units, static_cast<char16_t>(u'A' + i % 26))) << i;
    }
  }
}

TEST(PackedValuesTest, ReplacingTheLastValueKeepsTheOthers) {
  PackedValues<char16_t> values;
  const std::u16string first(100, u'f');
  values.Append(first.data(), first.size());
  // Fills the rest of the first chunk so that the next value starts a new one.
  const std::u16string filler(32 * 1024 - 150, u'x');
  values.Append(filler.data(), filler.size());
  const std::u16string moved(100, u'm');
  values.Append(moved.data(), moved.size());
  values.AppendNull();
  const std::u16string last = u"last";
  values.ReplaceLast(last.data(), last.size());
  EXPECT_FALSE(values.HasNulls());
  values.ReplaceLast(moved.data(), 3);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(Text(values, 0), first);
  EXPECT_EQ(Text(values, 1), filler);
  EXPECT_EQ(Text(values, 2), moved);
  EXPECT_EQ(Text(values, 3), u"mmm");
}

// A value longer than a chunk in place of a last one that began a chunk already there: the long
// value needs memory of its own, not that chunk (which the address sanitizer build would see
// written past its end).
TEST(PackedValuesTest, ReplacingTheLastValueWithALongOneKeepsTheOthers) {
  const std::u16string long_value(40000, u'L');
  const std::u16string filler(32 * 1024, u'x');  // one whole chunk
  for (const bool after_a_chunk : {false, true}) {
    SCOPED_TRACE(after_a_chunk);
    PackedValues<char16_t> values;
    if (after_a_chunk) values.Append(filler.data(), filler.size());
    values.Append(u"a", 1);
    values.ReplaceLast(long_value.data(), long_value.size());
    values.Append(u"c", 1);
    const size_t first = after_a_chunk ? 1 : 0;
    ASSERT_EQ(values.size(), first + 2);
    if (after_a_chunk) {
      EXPECT_EQ(Text(values, 0), filler);
    }
    EXPECT_EQ(Text(values, first), long_value);
    EXPECT_EQ(Text(values, first + 1), u"c");
  }
}

TEST(FixedValuesTest, IntegersWidenWithinAPageAndKeepEveryValue) {
  const std::vector<int64_t> pattern = {0,
                                        1,
                                        -1,
                                        127,
                                        -128,
                                        128,
                                        -129,
                                        32767,
                                        32768,
                                        -32769,
                                        1 << 30,
                                        -(int64_t{1} << 31),
                                        int64_t{1} << 40,
                                        std::numeric_limits<int64_t>::max(),
                                        std::numeric_limits<int64_t>::min(),
                                        5};
  FixedValues values(true);
  constexpr size_t kCount = 10000;  // more than two pages
  auto expected = [&](size_t i) { return pattern[(i / 700) % pattern.size()]; };
  for (size_t i = 0; i < kCount; ++i) {
    if (i % 11 == 3) {
      values.AppendNull();
    } else {
      values.Append(static_cast<uint64_t>(expected(i)));
    }
  }
  for (size_t i = 0; i < kCount; ++i) {
    if (i % 11 == 3) {
      EXPECT_TRUE(values.IsNull(i)) << i;
    } else {
      EXPECT_FALSE(values.IsNull(i)) << i;
      EXPECT_EQ(static_cast<int64_t>(values.Cell(i)), expected(i)) << i;
    }
  }
}

TEST(FixedValuesTest, BlocksAcrossPagesWithNullsAndWideValues) {
  for (const bool integers : {true, false}) {
    SCOPED_TRACE(integers ? "integers" : "64-bit cells");
    FixedValues values(integers);
    std::vector<uint64_t> all;
    std::vector<bool> nulls;
    for (int block = 0; block < 40; ++block) {  // 40 blocks of 256: pages end inside blocks
      uint64_t cells[256];
      long indicators[256];
      for (int r = 0; r < 256; ++r) {
        const int n = block * 256 + r;
        cells[r] = n % 5 == 0 ? uint64_t{0x8000000000000001} : static_cast<uint64_t>(n % 200);
        if (block == 30) cells[r] = static_cast<uint64_t>(-n);  // negative, in a later page
        indicators[r] = n % 17 == 0 ? -1 : 8;
        all.push_back(indicators[r] == -1 ? 0 : cells[r]);
        nulls.push_back(indicators[r] == -1);
      }
      values.AppendBlock(cells, indicators, -1L, 256);
    }
    ASSERT_EQ(values.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(values.IsNull(i), nulls[i]) << i;
      if (!nulls[i]) {
        EXPECT_EQ(values.Cell(i), all[i]) << i;
      }
    }
  }
}

TEST(ReusableBlockTest, FreedMemoryIsKeptUpToWhatWasInUseAndGivenBack) {
  ReleaseReusableMemory();
  EXPECT_EQ(ReusableMemoryKept(), 0u);
  {
    ReusableBlock block(100000);  // kept as 128 KiB
    EXPECT_GE(block.size(), 100000u);
    block.as<char>()[99999] = 'x';
  }
  EXPECT_EQ(ReusableMemoryKept(), 128u * 1024);
  {
    ReusableBlock again(128 * 1024);  // the kept one
  }
  EXPECT_EQ(ReusableMemoryKept(), 128u * 1024);
  constexpr size_t kMiB = size_t{1} << 20;
  // Up to 32 MiB is kept whatever was in use; beyond it, as much as was in use at once.
  {
    std::vector<ReusableBlock> many;
    for (int i = 0; i < 20; ++i) many.emplace_back(kMiB);
  }
  EXPECT_EQ(ReusableMemoryKept(), 128u * 1024 + 20 * kMiB);
  for (int round = 0; round < 2; ++round) {
    std::vector<ReusableBlock> many;
    for (int i = 0; i < 100; ++i) many.emplace_back(kMiB);
    many.clear();
    EXPECT_GE(ReusableMemoryKept(), 99 * kMiB) << round;
    EXPECT_LE(ReusableMemoryKept(), 100 * kMiB + 128u * 1024) << round;
  }
  // Never more than 512 MiB (blocks that are not touched take no memory of the machine).
  {
    std::vector<ReusableBlock> huge;
    for (int i = 0; i < 40; ++i) huge.emplace_back(16 * kMiB);
  }
  EXPECT_LE(ReusableMemoryKept(), 512 * kMiB);
  EXPECT_GT(ReusableMemoryKept(), 400 * kMiB);
  ReleaseReusableMemory();
  EXPECT_EQ(ReusableMemoryKept(), 0u);
  {
    std::vector<ReusableBlock> many;
    for (int i = 0; i < 40; ++i) many.emplace_back(kMiB);
  }
  EXPECT_LE(ReusableMemoryKept(), 40 * kMiB);  // what the release left in use is the bound now
}

TEST(TextListTest, CopiesShareUntilOneChanges) {
  TextList names{u"master", u"", u"O'Brien"};
  EXPECT_EQ(names, (QStringList{"master", "", "O'Brien"}));
  EXPECT_TRUE(names.contains("O'Brien"));
  EXPECT_FALSE(names.contains("o'brien"));
  const TextList copy = names;
  names.append(u"added");
  names.replaceLast(u"changed");
  EXPECT_EQ(copy, (QStringList{"master", "", "O'Brien"}));
  EXPECT_EQ(names, (QStringList{"master", "", "O'Brien", "changed"}));
  EXPECT_EQ(names.toStringList(), (QStringList{"master", "", "O'Brien", "changed"}));
  EXPECT_FALSE(names == copy);
  EXPECT_EQ(TextList(), QStringList());
  EXPECT_TRUE(TextList().isEmpty());
}

TEST(TextListModelTest, ShowsTheListAndRemovesRowsAsACombinationBoxAsks) {
  TextListModel model;
  model.SetTexts(TextList{u"a", u"b", u"c", u"d"});
  ASSERT_EQ(model.rowCount(), 4);
  EXPECT_EQ(model.data(model.index(1, 0)), QVariant("b"));
  EXPECT_EQ(model.data(model.index(1, 0), Qt::EditRole), QVariant("b"));
  EXPECT_FALSE(model.data(model.index(1, 0), Qt::DecorationRole).isValid());
  EXPECT_TRUE(model.removeRows(1, 2));
  EXPECT_EQ(model.Texts(), (QStringList{"a", "d"}));
  EXPECT_FALSE(model.removeRows(1, 5));
  EXPECT_TRUE(model.removeRows(0, 2));
  EXPECT_EQ(model.rowCount(), 0);
}

}  // namespace
}  // namespace quorvel
