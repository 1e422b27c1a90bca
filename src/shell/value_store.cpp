#include "shell/value_store.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <mutex>

namespace quorvel {
namespace {

// Sizes are kept as powers of two from 4 KiB to 1 GiB.
constexpr int kSmallestShift = 12;
constexpr int kLargestShift = 30;
// What is kept for reuse: as much as was in use at once (what the largest answer needed, so
// that loading it again touches no fresh pages), at least kKeptFloor and at most kKeptCeiling.
constexpr size_t kKeptFloor = size_t{32} << 20;
constexpr size_t kKeptCeiling = size_t{512} << 20;

class BlockCache {
 public:
  static BlockCache& Get() {
    // Never destroyed: blocks may be freed while the process ends.
    static BlockCache* cache = new BlockCache();
    return *cache;
  }

  void* Take(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<void*>& kept = kept_[Bucket(bytes)];
      in_use_bytes_ += bytes;
      most_in_use_ = std::max(most_in_use_, in_use_bytes_);
      if (!kept.empty()) {
        void* block = kept.back();
        kept.pop_back();
        kept_bytes_ -= bytes;
        return block;
      }
    }
    void* block = std::malloc(bytes);
    if (!block) {
      std::lock_guard<std::mutex> lock(mutex_);
      in_use_bytes_ -= bytes;
      throw std::bad_alloc();
    }
    return block;
  }

  void Give(void* block, size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_use_bytes_ -= bytes;
      const size_t bound = std::clamp(most_in_use_, kKeptFloor, kKeptCeiling);
      if (kept_bytes_ + bytes <= bound) {
        kept_[Bucket(bytes)].push_back(block);
        kept_bytes_ += bytes;
        return;
      }
    }
    std::free(block);
  }

  void Release() {
    std::array<std::vector<void*>, kLargestShift + 1> kept;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kept.swap(kept_);
      kept_bytes_ = 0;
      most_in_use_ = in_use_bytes_;
    }
    for (std::vector<void*>& blocks : kept) {
      for (void* block : blocks) std::free(block);
    }
  }

  size_t Kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_bytes_;
  }

 private:
  static size_t Bucket(size_t bytes) { return static_cast<size_t>(std::countr_zero(bytes)); }

  std::mutex mutex_;
  std::array<std::vector<void*>, kLargestShift + 1> kept_;
  size_t kept_bytes_ = 0;
  size_t in_use_bytes_ = 0;  // taken and not given back
  size_t most_in_use_ = 0;   // since the last release
};

}  // namespace

ReusableBlock::ReusableBlock(size_t bytes) {
  const size_t rounded = std::bit_ceil(std::max(bytes, size_t{1} << kSmallestShift));
  if (rounded > (size_t{1} << kLargestShift)) {
    // Too large to keep: memory of its own, freed at once.
    data_ = std::malloc(bytes);
    if (!data_) throw std::bad_alloc();
    bytes_ = bytes;
    return;
  }
  data_ = BlockCache::Get().Take(rounded);
  bytes_ = rounded;
}

void ReusableBlock::Free() {
  if (!data_) return;
  if (std::has_single_bit(bytes_) && bytes_ >= (size_t{1} << kSmallestShift) &&
      bytes_ <= (size_t{1} << kLargestShift)) {
    BlockCache::Get().Give(data_, bytes_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  bytes_ = 0;
}

void ReleaseReusableMemory() { BlockCache::Get().Release(); }

size_t ReusableMemoryKept() { return BlockCache::Get().Kept(); }

template <typename Unit>
Unit* PackedValues<Unit>::PlaceInNewChunk(size_t length) {
  if (length == 0) return nullptr;
  uint64_t start = end_;
  const uint64_t room = chunks_.size() * kChunkUnits;  // units that have memory
  if (length <= kChunkUnits) {
    // A value that would cross into the next chunk starts there instead.
    if (start / kChunkUnits != (start + length - 1) / kChunkUnits) {
      start = (start / kChunkUnits + 1) * kChunkUnits;
    }
    if (start + length > room) {
      owned_.emplace_back(kChunkBytes);
      chunks_.push_back(owned_.back().template as<Unit>());
    }
  } else {
    // Memory of its own, counted as the chunks it spans after the last one there is: after a
    // replaced last value the next boundary can be a chunk that already holds memory.
    start = room;
    const size_t spans = (length + kChunkUnits - 1) / kChunkUnits;
    long_values_.push_back(std::make_unique_for_overwrite<Unit[]>(spans * kChunkUnits));
    for (size_t k = 0; k < spans; ++k)
      chunks_.push_back(long_values_.back().get() + k * kChunkUnits);
  }
  end_ = start + length;
  return chunks_[start / kChunkUnits] + start % kChunkUnits;
}

template <typename Unit>
size_t PackedValues<Unit>::LongLength(size_t i) const {
  const auto it =
      std::lower_bound(long_lengths_.begin(), long_lengths_.end(), std::make_pair(i, size_t{0}));
  return it != long_lengths_.end() && it->first == i ? it->second : 0;
}

template class PackedValues<char16_t>;
template class PackedValues<char>;

void FixedValues::Widen(Page& page, size_t used, int width) {
  Page wider;
  wider.width = width;
  wider.cells = ReusableBlock(kPageCells * static_cast<size_t>(width));
  for (size_t i = 0; i < used; ++i) Store(wider, i, Load(page, i));
  page.cells = std::move(wider.cells);
  page.width = width;
}

}  // namespace quorvel
