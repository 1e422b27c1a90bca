#include "statements/recording_sink.h"

namespace quorvel_testserver {

void RecordingSink::BeginResult(const std::vector<Column>& columns) {
  OutputEvent e;
  e.kind = OutputEvent::Kind::kBeginResult;
  e.columns = columns;
  events_.push_back(std::move(e));
}

void RecordingSink::Row(const std::vector<Value>& values) {
  OutputEvent e;
  e.kind = OutputEvent::Kind::kRow;
  e.values = values;
  events_.push_back(std::move(e));
}

void RecordingSink::Message(const MessageInfo& message) {
  OutputEvent e;
  e.kind = OutputEvent::Kind::kMessage;
  e.message = message;
  events_.push_back(std::move(e));
}

void RecordingSink::EnvChangeDatabase(const std::string& new_database,
                                      const std::string& old_database) {
  OutputEvent e;
  e.kind = OutputEvent::Kind::kEnvChange;
  e.new_database = new_database;
  e.old_database = old_database;
  events_.push_back(std::move(e));
}

void RecordingSink::ReturnStatus(int32_t status) {
  OutputEvent e;
  e.kind = OutputEvent::Kind::kReturnStatus;
  e.status = status;
  events_.push_back(std::move(e));
}

void RecordingSink::Done(DoneKind kind, uint16_t status, uint16_t current_command, int32_t count) {
  OutputEvent e;
  e.kind = OutputEvent::Kind::kDone;
  e.done_kind = kind;
  e.done_status = status;
  e.current_command = current_command;
  e.count = count;
  events_.push_back(std::move(e));
}

void RecordingSink::DropConnection() {
  OutputEvent e;
  e.kind = OutputEvent::Kind::kDrop;
  events_.push_back(std::move(e));
}

std::vector<MessageInfo> RecordingSink::Messages() const {
  std::vector<MessageInfo> messages;
  for (const auto& e : events_) {
    if (e.kind == OutputEvent::Kind::kMessage) messages.push_back(e.message);
  }
  return messages;
}

std::vector<std::vector<Value>> RecordingSink::Rows() const {
  std::vector<std::vector<Value>> rows;
  for (const auto& e : events_) {
    if (e.kind == OutputEvent::Kind::kRow) rows.push_back(e.values);
  }
  return rows;
}

const OutputEvent* RecordingSink::LastDone() const {
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->kind == OutputEvent::Kind::kDone) return &*it;
  }
  return nullptr;
}

}  // namespace quorvel_testserver
