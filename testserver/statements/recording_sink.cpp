#include "statements/recording_sink.h"

namespace quorvel_testserver {

void RecordingSink::BeginResult(const std::vector<Column>& columns) {
  OutputEvent e;
  e.kind = OutputEvent::Kind::kBeginResult;
  e.columns = columns;
  events_.push_back(std::move(e));
}

void RecordingSink::Row(const std::vector<Value>& values) { RowMoved(std::vector<Value>(values)); }

void RecordingSink::RowMoved(std::vector<Value>&& values) {
  OutputEvent e;
  e.kind = OutputEvent::Kind::kRow;
  e.values = std::move(values);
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

void RecordingSink::DropRows() {
  std::erase_if(events_, [](const OutputEvent& e) { return e.kind == OutputEvent::Kind::kRow; });
  // A count that went with the rows goes with them.
  for (auto& e : events_) {
    if (e.kind == OutputEvent::Kind::kDone && (e.done_status & kDoneCount)) e.count = 0;
  }
}

void RecordingSink::NameProcedure(const std::string& procedure, int32_t except) {
  for (auto& e : events_) {
    if (e.kind == OutputEvent::Kind::kMessage && e.message.procedure.empty() &&
        e.message.number != except) {
      e.message.procedure = procedure;
    }
  }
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

bool RecordingSink::ReplayInto(OutputSink& out) const {
  for (const auto& e : events_) {
    if (out.Cancelled()) return false;
    switch (e.kind) {
      case OutputEvent::Kind::kBeginResult:
        out.BeginResult(e.columns);
        break;
      case OutputEvent::Kind::kRow:
        out.Row(e.values);
        break;
      case OutputEvent::Kind::kMessage:
        out.Message(e.message);
        break;
      case OutputEvent::Kind::kEnvChange:
        out.EnvChangeDatabase(e.new_database, e.old_database);
        break;
      case OutputEvent::Kind::kReturnStatus:
        out.ReturnStatus(e.status);
        break;
      case OutputEvent::Kind::kDone:
        out.Done(e.done_kind, e.done_status, e.current_command, e.count);
        break;
      case OutputEvent::Kind::kDrop:
        out.DropConnection();
        return false;
    }
  }
  return !out.Cancelled();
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
