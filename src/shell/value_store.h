#pragma once

// Storage for many values appended one after another, as a record set's columns and long lists
// of names hold them: in fixed-size pieces that never move once written (growing never copies
// what is there and never holds twice the room), taken from memory kept for reuse, so that
// loading a large answer again costs no fresh pages.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel {

// A piece of memory of at least the bytes asked for, uninitialised. When it is freed it is kept
// for the next piece of its size, up to a bound for all of them together; the rest goes back at
// once. Safe to take on one thread and free on another.
class ReusableBlock {
 public:
  ReusableBlock() = default;
  explicit ReusableBlock(size_t bytes);
  ~ReusableBlock() { Free(); }
  ReusableBlock(ReusableBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  ReusableBlock& operator=(ReusableBlock&& other) noexcept {
    if (this != &other) {
      Free();
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ReusableBlock(const ReusableBlock&) = delete;
  ReusableBlock& operator=(const ReusableBlock&) = delete;

  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }
  size_t size() const { return bytes_; }

 private:
  void Free();
  void* data_ = nullptr;
  size_t bytes_ = 0;  // the size it was made with, which is what it is kept as
};

// Gives the memory kept for reuse back to the system; what is kept, in bytes.
void ReleaseReusableMemory();
size_t ReusableMemoryKept();

// Values of varying length (UTF-16 texts, byte strings), each contiguous, end to end in chunks,
// with a null apart from an empty value.
template <typename Unit>
class PackedValues {
 public:
  size_t size() const { return count_; }

  // Room at the end for a value of `length` units, which the caller fills.
  Unit* Append(size_t length) {
    Unit* room = Place(length);
    PushCell(end_ - length, length);
    return room;
  }
  void Append(const Unit* units, size_t length) {
    if (length > 0)
      std::memcpy(Append(length), units, length * sizeof(Unit));
    else
      PushCell(end_, 0);
  }
  void AppendNull() { PushCell(end_, kNullLength); }
  bool HasNulls() const { return nulls_ > 0; }
  // Values r = 0 .. n - 1 of a block: indicators[r] bytes at base + r * stride units, null where
  // the indicator equals `null`. Stops before the first value longer than `max_bytes` (or with
  // a negative size) and returns how many it appended.
  template <typename Indicator>
  size_t AppendBlock(const Unit* base, size_t stride, const Indicator* indicators, Indicator null,
                     Indicator max_bytes, size_t n) {
    for (size_t r = 0; r < n; ++r) {
      const Indicator bytes = indicators[r];
      if (bytes == null) {
        PushCell(end_, kNullLength);
        continue;
      }
      if (bytes < 0 || bytes > max_bytes) return r;
      const auto length = static_cast<size_t>(bytes) / sizeof(Unit);
      if (length == 0) {
        PushCell(end_, 0);
        continue;
      }
      std::memcpy(Place(length), base + r * stride, length * sizeof(Unit));
      PushCell(end_ - length, length);
    }
    return n;
  }
  // The last value replaced by another (there must be one).
  void ReplaceLast(const Unit* units, size_t length) {
    --count_;
    if (IsNull(count_)) --nulls_;
    if (!long_lengths_.empty() && long_lengths_.back().first == count_) long_lengths_.pop_back();
    end_ = CellAt(count_) >> kLengthBits;  // where the last one started
    Append(units, length);
  }

  bool IsNull(size_t i) const { return (CellAt(i) & kLengthMask) == kNullLength; }
  // Value i, read in one step; false for a null.
  bool Get(size_t i, const Unit** data, size_t* length) const {
    const uint64_t cell = CellAt(i);
    uint64_t units = cell & kLengthMask;
    if (units == kNullLength) return false;
    if (units == kLongLength) units = LongLength(i);
    const uint64_t start = cell >> kLengthBits;
    *length = static_cast<size_t>(units);
    *data = units == 0 ? EmptyUnits() : chunks_[start / kChunkUnits] + start % kChunkUnits;
    return true;
  }
  // Start and length of value i; a null value is empty.
  const Unit* Data(size_t i) const {
    const uint64_t start = CellAt(i) >> kLengthBits;
    if (Length(i) == 0) return EmptyUnits();
    return chunks_[start / kChunkUnits] + start % kChunkUnits;
  }
  size_t Length(size_t i) const {
    const uint64_t length = CellAt(i) & kLengthMask;
    if (length == kNullLength) return 0;
    if (length == kLongLength) return LongLength(i);
    return static_cast<size_t>(length);
  }

 private:
  static constexpr size_t kChunkBytes = 64 * 1024;
  static constexpr size_t kChunkUnits = kChunkBytes / sizeof(Unit);
  static constexpr size_t kPageShift = 12;
  static constexpr size_t kPageCells = size_t{1} << kPageShift;
  // A cell: where the value starts (in units, counted over all chunks) and its length.
  static constexpr int kLengthBits = 24;
  static constexpr uint64_t kLengthMask = (uint64_t{1} << kLengthBits) - 1;
  static constexpr uint64_t kNullLength = kLengthMask;
  static constexpr uint64_t kLongLength = kLengthMask - 1;  // the length is in long_lengths_

  static const Unit* EmptyUnits() {
    static const Unit empty[1] = {};
    return empty;
  }
  uint64_t CellAt(size_t i) const {
    return pages_[i >> kPageShift].template as<uint64_t>()[i & (kPageCells - 1)];
  }
  size_t LongLength(size_t i) const;
  void PushCell(uint64_t start, uint64_t length) {
    if (length == kNullLength) ++nulls_;
    if ((count_ & (kPageCells - 1)) == 0 && (count_ >> kPageShift) == pages_.size()) {
      pages_.emplace_back(kPageCells * sizeof(uint64_t));
    }
    if (length != kNullLength && length >= kLongLength) {
      long_lengths_.emplace_back(count_, static_cast<size_t>(length));
      length = kLongLength;
    }
    pages_[count_ >> kPageShift].template as<uint64_t>()[count_ & (kPageCells - 1)] =
        (start << kLengthBits) | length;
    ++count_;
  }
  // Room for `length` units at the end, in one piece; end_ then follows it.
  Unit* Place(size_t length) {
    // Most values go on in the chunk the last one ended in.
    const size_t in_chunk = static_cast<size_t>(end_ % kChunkUnits);
    if (in_chunk != 0 && length <= kChunkUnits - in_chunk) {
      Unit* room = chunks_[static_cast<size_t>(end_ / kChunkUnits)] + in_chunk;
      end_ += length;
      return room;
    }
    return PlaceInNewChunk(length);
  }
  Unit* PlaceInNewChunk(size_t length);

  std::vector<ReusableBlock> pages_;  // the cells, kPageCells a page
  // chunks_[k] is where units k * kChunkUnits onwards are; a value longer than a chunk has
  // memory of its own, counted as the chunks it spans.
  std::vector<Unit*> chunks_;
  std::vector<ReusableBlock> owned_;
  std::vector<std::unique_ptr<Unit[]>> long_values_;
  std::vector<std::pair<size_t, size_t>> long_lengths_;  // (value, length), in value order
  uint64_t end_ = 0;
  size_t count_ = 0;
  size_t nulls_ = 0;
};

extern template class PackedValues<char16_t>;
extern template class PackedValues<char>;

// Fixed-size values of 64 bits, null apart. Integers take, page by page, the fewest bytes that
// hold every value of the page (most columns hold small numbers or flags).
class FixedValues {
 public:
  explicit FixedValues(bool integers = false) : integers_(integers) {}
  size_t size() const { return count_; }

  void Append(uint64_t cell) {
    Page& page = PageForNext();
    const size_t at = count_ & (kPageCells - 1);
    if (integers_) {
      const auto value = static_cast<int64_t>(cell);
      if (!Fits(value, page.width)) Widen(page, at, WidthFor(value));
      Store(page, at, value);
    } else {
      page.cells.as<uint64_t>()[at] = cell;
    }
    ++count_;
  }
  void AppendNull() {
    Page& page = PageForNext();
    const size_t at = count_ & (kPageCells - 1);
    MarkNull(page, at);
    if (integers_) {
      Store(page, at, 0);
    } else {
      page.cells.as<uint64_t>()[at] = 0;
    }
    ++count_;
  }

  // n values at once, value r null where nulls[r] equals `null`: a whole block of rows costs
  // one look at its page and, for integers, one choice of width.
  template <typename Indicator>
  void AppendBlock(const uint64_t* cells, const Indicator* indicators, Indicator null, size_t n) {
    for (size_t done = 0; done < n;) {
      Page& page = PageForNext();
      const size_t at = count_ & (kPageCells - 1);
      const size_t run = std::min(n - done, kPageCells - at);
      bool any_null = false;
      if (integers_) {
        int64_t low = 0, high = 0;
        for (size_t r = 0; r < run; ++r) {
          const auto value =
              static_cast<int64_t>(indicators[done + r] == null ? 0 : cells[done + r]);
          low = std::min(low, value);
          high = std::max(high, value);
        }
        const int width = std::max({page.width, WidthFor(low), WidthFor(high)});
        if (width > page.width) Widen(page, at, width);
        any_null = StoreRun(page, at, cells + done, indicators + done, null, run);
      } else {
        uint64_t* out = page.cells.as<uint64_t>() + at;
        for (size_t r = 0; r < run; ++r) {
          const bool is_null = indicators[done + r] == null;
          out[r] = is_null ? 0 : cells[done + r];
          any_null |= is_null;
        }
      }
      if (any_null) {
        for (size_t r = 0; r < run; ++r) {
          if (indicators[done + r] == null) MarkNull(page, at + r);
        }
      }
      count_ += run;
      done += run;
    }
  }

  bool IsNull(size_t i) const {
    const Page& page = pages_[i >> kPageShift];
    const size_t at = i & (kPageCells - 1);
    return page.nulls && (page.nulls[at / 64] >> (at % 64) & 1) != 0;
  }
  uint64_t Cell(size_t i) const {
    const Page& page = pages_[i >> kPageShift];
    const size_t at = i & (kPageCells - 1);
    if (!integers_) return page.cells.as<uint64_t>()[at];
    return static_cast<uint64_t>(Load(page, at));
  }

 private:
  static constexpr size_t kPageShift = 12;
  static constexpr size_t kPageCells = size_t{1} << kPageShift;
  struct Page {
    ReusableBlock cells;
    std::unique_ptr<uint64_t[]> nulls;  // a bit a row, made at the page's first null
    int width = 8;                      // bytes a value
  };

  static bool Fits(int64_t value, int width) {
    switch (width) {
      case 1:
        return value == static_cast<int8_t>(value);
      case 2:
        return value == static_cast<int16_t>(value);
      case 4:
        return value == static_cast<int32_t>(value);
      default:
        return true;
    }
  }
  static int WidthFor(int64_t value) {
    return Fits(value, 1) ? 1 : Fits(value, 2) ? 2 : Fits(value, 4) ? 4 : 8;
  }
  static void Store(Page& page, size_t at, int64_t value) {
    switch (page.width) {
      case 1:
        page.cells.as<int8_t>()[at] = static_cast<int8_t>(value);
        break;
      case 2:
        page.cells.as<int16_t>()[at] = static_cast<int16_t>(value);
        break;
      case 4:
        page.cells.as<int32_t>()[at] = static_cast<int32_t>(value);
        break;
      default:
        page.cells.as<int64_t>()[at] = value;
        break;
    }
  }
  static void MarkNull(Page& page, size_t at) {
    if (!page.nulls) page.nulls = std::make_unique<uint64_t[]>(kPageCells / 64);
    page.nulls[at / 64] |= uint64_t{1} << (at % 64);
  }
  // Stores a run at the page's width (which holds every value); true when one was null.
  template <typename Indicator>
  static bool StoreRun(Page& page, size_t at, const uint64_t* cells, const Indicator* indicators,
                       Indicator null, size_t run) {
    switch (page.width) {
      case 1:
        return StoreRunAs<int8_t>(page.cells.as<int8_t>() + at, cells, indicators, null, run);
      case 2:
        return StoreRunAs<int16_t>(page.cells.as<int16_t>() + at, cells, indicators, null, run);
      case 4:
        return StoreRunAs<int32_t>(page.cells.as<int32_t>() + at, cells, indicators, null, run);
      default:
        return StoreRunAs<int64_t>(page.cells.as<int64_t>() + at, cells, indicators, null, run);
    }
  }
  template <typename Cell, typename Indicator>
  static bool StoreRunAs(Cell* out, const uint64_t* cells, const Indicator* indicators,
                         Indicator null, size_t run) {
    bool any_null = false;
    for (size_t r = 0; r < run; ++r) {
      const bool is_null = indicators[r] == null;
      out[r] = static_cast<Cell>(is_null ? 0 : cells[r]);
      any_null |= is_null;
    }
    return any_null;
  }
  static int64_t Load(const Page& page, size_t at) {
    switch (page.width) {
      case 1:
        return page.cells.as<int8_t>()[at];
      case 2:
        return page.cells.as<int16_t>()[at];
      case 4:
        return page.cells.as<int32_t>()[at];
      default:
        return page.cells.as<int64_t>()[at];
    }
  }
  Page& PageForNext() {
    if ((count_ >> kPageShift) == pages_.size()) {
      Page page;
      page.width = integers_ ? 1 : 8;
      page.cells = ReusableBlock(kPageCells * static_cast<size_t>(page.width));
      pages_.push_back(std::move(page));
    }
    return pages_[count_ >> kPageShift];
  }
  // Moves the page's first `used` values to cells of `width` bytes.
  static void Widen(Page& page, size_t used, int width);

  bool integers_;
  std::vector<Page> pages_;
  size_t count_ = 0;
};

}  // namespace quorvel
