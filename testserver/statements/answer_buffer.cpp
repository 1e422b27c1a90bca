#include "statements/answer_buffer.h"

#include <algorithm>
#include <cstring>

namespace quorvel_testserver {

namespace {

constexpr size_t kBlockBytes = 1 << 20;
constexpr size_t kRowsBetweenCancelChecks = 256;

enum Tag : uint8_t { kNull, kInteger, kText, kDateTime };

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t GetVarint(const char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<uint8_t>(*p++);
    v |= uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) return v;
  }
}

uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

size_t EncodedSize(const std::vector<Value>& values) {
  size_t size = VarintSize(values.size());
  for (const Value& value : values) {
    ++size;
    if (const auto* i = std::get_if<int64_t>(&value)) size += VarintSize(ZigZag(*i));
    if (const auto* s = std::get_if<std::string>(&value)) size += VarintSize(s->size()) + s->size();
    if (std::holds_alternative<DateTimeValue>(value)) size += 8;
  }
  return size;
}

void Encode(std::string& out, const std::vector<Value>& values) {
  PutVarint(out, values.size());
  for (const Value& value : values) {
    if (const auto* i = std::get_if<int64_t>(&value)) {
      out.push_back(static_cast<char>(kInteger));
      PutVarint(out, ZigZag(*i));
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      out.push_back(static_cast<char>(kText));
      PutVarint(out, s->size());
      out.append(*s);
    } else if (const auto* d = std::get_if<DateTimeValue>(&value)) {
      out.push_back(static_cast<char>(kDateTime));
      char bytes[8];
      std::memcpy(bytes, &d->days, 4);
      std::memcpy(bytes + 4, &d->ticks, 4);
      out.append(bytes, 8);
    } else {
      out.push_back(static_cast<char>(kNull));
    }
  }
}

// Decodes into `values`, reusing the strings it holds already, so replaying a long list
// allocates almost nothing after its first row.
const char* Decode(const char* p, std::vector<Value>& values) {
  values.resize(GetVarint(p));
  for (Value& value : values) {
    switch (static_cast<Tag>(*p++)) {
      case kInteger:
        value = UnZigZag(GetVarint(p));
        break;
      case kText: {
        const size_t size = GetVarint(p);
        if (auto* s = std::get_if<std::string>(&value)) {
          s->assign(p, size);
        } else {
          value = std::string(p, size);
        }
        p += size;
        break;
      }
      case kDateTime: {
        DateTimeValue d;
        std::memcpy(&d.days, p, 4);
        std::memcpy(&d.ticks, p + 4, 4);
        value = d;
        p += 8;
        break;
      }
      default:
        value = std::monostate{};
    }
  }
  return p;
}

}  // namespace

void AnswerBuffer::BeginResult(const std::vector<Column>& columns) {
  results_.push_back(columns);
  Push(Kind::kBeginResult, results_.size() - 1);
}

void AnswerBuffer::Row(const std::vector<Value>& values) {
  const size_t size = EncodedSize(values);
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < size) {
    blocks_.emplace_back().reserve(std::max(size, kBlockBytes));
  }
  std::string& block = blocks_.back();
  const bool extends = !events_.empty() && events_.back().kind == Kind::kRows;
  if (!extends) {
    runs_.push_back(RowRun{blocks_.size() - 1, block.size(), 0});
    Push(Kind::kRows, runs_.size() - 1);
  }
  Encode(block, values);
  ++runs_[events_.back().index].rows;
}

void AnswerBuffer::Message(const MessageInfo& message) {
  messages_.push_back(message);
  Push(Kind::kMessage, messages_.size() - 1);
}

void AnswerBuffer::EnvChangeDatabase(const std::string& new_database,
                                     const std::string& old_database) {
  env_changes_.emplace_back(new_database, old_database);
  Push(Kind::kEnvChange, env_changes_.size() - 1);
}

void AnswerBuffer::ReturnStatus(int32_t status) {
  statuses_.push_back(status);
  Push(Kind::kReturnStatus, statuses_.size() - 1);
}

void AnswerBuffer::Done(DoneKind kind, uint16_t status, uint16_t current_command, int32_t count) {
  dones_.push_back(DoneRecord{kind, status, current_command, count});
  Push(Kind::kDone, dones_.size() - 1);
}

void AnswerBuffer::DropConnection() { Push(Kind::kDrop, 0); }

void AnswerBuffer::DropRows() {
  std::erase_if(events_, [](const Event& e) { return e.kind == Kind::kRows; });
  blocks_.clear();
  runs_.clear();
  for (auto& done : dones_) {
    if (done.status & kDoneCount) done.count = 0;
  }
}

void AnswerBuffer::NameProcedure(const std::string& procedure, int32_t except) {
  for (auto& message : messages_) {
    if (message.procedure.empty() && message.number != except) message.procedure = procedure;
  }
}

AnswerBuffer::Mark AnswerBuffer::Position() const {
  return Mark{events_.size(), blocks_.size(), blocks_.empty() ? 0 : blocks_.back().size(),
              runs_.empty() ? 0 : runs_.back().rows};
}

void AnswerBuffer::Rewind(const Mark& mark) {
  // What the dropped events refer to stays in the vectors of their kinds, unreferenced.
  events_.resize(mark.events);
  blocks_.resize(mark.blocks);
  if (!blocks_.empty()) blocks_.back().resize(mark.last_block_bytes);
  if (!events_.empty() && events_.back().kind == Kind::kRows) {
    runs_[events_.back().index].rows = mark.last_run_rows;
  }
}

bool AnswerBuffer::ReplayInto(OutputSink& out) const {
  std::vector<Value> values;
  for (const Event& e : events_) {
    if (out.Cancelled()) return false;
    switch (e.kind) {
      case Kind::kBeginResult:
        out.BeginResult(results_[e.index]);
        break;
      case Kind::kRows: {
        const RowRun& run = runs_[e.index];
        size_t block = run.block;
        const char* p = blocks_[block].data() + run.offset;
        for (size_t row = 0; row < run.rows; ++row) {
          if (p == blocks_[block].data() + blocks_[block].size()) p = blocks_[++block].data();
          p = Decode(p, values);
          out.Row(values);
          if ((row + 1) % kRowsBetweenCancelChecks == 0 && out.Cancelled()) return false;
        }
        break;
      }
      case Kind::kMessage:
        out.Message(messages_[e.index]);
        break;
      case Kind::kEnvChange:
        out.EnvChangeDatabase(env_changes_[e.index].first, env_changes_[e.index].second);
        break;
      case Kind::kReturnStatus:
        out.ReturnStatus(statuses_[e.index]);
        break;
      case Kind::kDone: {
        const DoneRecord& done = dones_[e.index];
        out.Done(done.kind, done.status, done.command, done.count);
        break;
      }
      case Kind::kDrop:
        out.DropConnection();
        return false;
    }
  }
  return !out.Cancelled();
}

}  // namespace quorvel_testserver
