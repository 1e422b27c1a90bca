#pragma once

// An OutputSink that keeps every event as it comes, for tests to check an answer token by token.

#include <string>
#include <vector>

#include "statements/engine.h"

namespace quorvel_testserver {

struct OutputEvent {
  enum class Kind { kBeginResult, kRow, kMessage, kEnvChange, kReturnStatus, kDone, kDrop };
  Kind kind = Kind::kDone;
  std::vector<Column> columns;
  std::vector<Value> values;
  MessageInfo message;
  std::string new_database;
  std::string old_database;
  int32_t status = 0;  // return status
  DoneKind done_kind = DoneKind::kDone;
  uint16_t done_status = 0;
  uint16_t current_command = 0;
  int32_t count = 0;
};

class RecordingSink : public OutputSink {
 public:
  void BeginResult(const std::vector<Column>& columns) override;
  void Row(const std::vector<Value>& values) override;
  void Message(const MessageInfo& message) override;
  void EnvChangeDatabase(const std::string& new_database, const std::string& old_database) override;
  void ReturnStatus(int32_t status) override;
  void Done(DoneKind kind, uint16_t status, uint16_t current_command, int32_t count) override;
  bool Cancelled() override { return false; }
  void DropConnection() override;

  const std::vector<OutputEvent>& events() const { return events_; }
  std::vector<MessageInfo> Messages() const;
  std::vector<std::vector<Value>> Rows() const;
  const OutputEvent* LastDone() const;

 private:
  std::vector<OutputEvent> events_;
};

}  // namespace quorvel_testserver
