#pragma once

// What a statement answers while it holds the model's lock, kept until the lock is released
// and then replayed to the session's sink, so a slow client never holds up the others. Rows are
// packed into blocks of bytes (a tag and the value's bytes for each cell) rather than kept as
// values: a list of a million logins takes about a hundred bytes a row.

#include <cstdint>
#include <string>
#include <vector>

#include "statements/engine.h"

namespace quorvel_testserver {

class AnswerBuffer : public OutputSink {
 public:
  void BeginResult(const std::vector<Column>& columns) override;
  void Row(const std::vector<Value>& values) override;
  void Message(const MessageInfo& message) override;
  void EnvChangeDatabase(const std::string& new_database, const std::string& old_database) override;
  void ReturnStatus(int32_t status) override;
  void Done(DoneKind kind, uint16_t status, uint16_t current_command, int32_t count) override;
  bool Cancelled() override { return false; }
  void DropConnection() override;

  // Keeps every result set's columns and drops its rows (and the count that went with them).
  void DropRows();
  // Names the procedure in every message that names none, except those numbered `except`.
  void NameProcedure(const std::string& procedure, int32_t except);

  // A point to go back to, dropping everything emitted after it.
  struct Mark {
    size_t events = 0;
    size_t blocks = 0;
    size_t last_block_bytes = 0;
    size_t last_run_rows = 0;
  };
  Mark Position() const;
  void Rewind(const Mark& mark);

  // Sends everything on to `out`, checking for cancellation between events and every few
  // hundred rows. False when `out` was cancelled (or the connection dropped) before the end.
  bool ReplayInto(OutputSink& out) const;

 private:
  enum class Kind : uint8_t {
    kBeginResult,
    kRows,
    kMessage,
    kEnvChange,
    kReturnStatus,
    kDone,
    kDrop
  };

  struct Event {
    Kind kind = Kind::kDone;
    size_t index = 0;  // into the vector of its kind; for kRows into runs_
  };

  struct DoneRecord {
    DoneKind kind = DoneKind::kDone;
    uint16_t status = 0;
    uint16_t command = 0;
    int32_t count = 0;
  };

  // Consecutive rows: where the first one starts and how many there are.
  struct RowRun {
    size_t block = 0;
    size_t offset = 0;
    size_t rows = 0;
  };

  void Push(Kind kind, size_t index) { events_.push_back(Event{kind, index}); }

  std::vector<Event> events_;
  std::vector<std::vector<Column>> results_;
  std::vector<MessageInfo> messages_;
  std::vector<std::pair<std::string, std::string>> env_changes_;
  std::vector<int32_t> statuses_;
  std::vector<DoneRecord> dones_;
  std::vector<RowRun> runs_;
  std::vector<std::string> blocks_;  // packed rows; a block never grows past its first size
};

}  // namespace quorvel_testserver
